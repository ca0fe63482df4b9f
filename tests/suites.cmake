# Every test suite as a CTest test of the native build, labelled by suite:
#   unit     the GoogleTest program, here and with the sanitizers (in shards)
#   fixture  each tests/fixtures case through zevrin, here and with the
#            sanitizers; zevrin's own options
#   safety   each tests/safety script
#   fuzz     each libFuzzer target for ZEVRIN_FUZZ_SECONDS (default 60)
#   wine     each tests/wine script and the unit tests under Wine (in shards)
# The other presets' builds (asan, fuzz, windows) and the Wine prefix are
# CTest fixtures: `ctest -L wine` or `ctest -R worked-example` builds what
# the chosen tests need first, and a build that is up to date costs a second.
# The tests run from the source tree, as each script expects.

set(zevrin_root ${PROJECT_SOURCE_DIR})
set(zevrin_program $<TARGET_FILE:zevrin>)

# One shard count for both sharded programs: the unit tests take a few
# seconds natively, minutes with the sanitizers and under Wine.
set(zevrin_unit_shards 4)

function(zevrin_build_fixture preset)
  add_test(NAME build.${preset}
    COMMAND sh -c "cmake --preset ${preset} >/dev/null && cmake --build --preset ${preset} -j\"$(nproc)\" >/dev/null"
    WORKING_DIRECTORY ${zevrin_root})
  set_tests_properties(build.${preset} PROPERTIES FIXTURES_SETUP build_${preset} LABELS build)
endfunction()

zevrin_build_fixture(asan)
zevrin_build_fixture(fuzz)
zevrin_build_fixture(windows)

# unit: `unit` itself is registered beside the program (tests/CMakeLists.txt),
# when GoogleTest is there.
if(TEST unit)
  set_tests_properties(unit PROPERTIES LABELS unit)
endif()
set(zevrin_asan_tests ${zevrin_root}/build/asan/tests/zevrin_tests)
foreach(shard RANGE 1 ${zevrin_unit_shards})
  math(EXPR index "${shard} - 1")
  # Through `cmake -E env`: the program is there only once build.asan ran.
  add_test(NAME unit.asan.${shard}-of-${zevrin_unit_shards}
    COMMAND ${CMAKE_COMMAND} -E env GTEST_TOTAL_SHARDS=${zevrin_unit_shards} GTEST_SHARD_INDEX=${index}
            ${zevrin_asan_tests} --gtest_brief=1)
  set_tests_properties(unit.asan.${shard}-of-${zevrin_unit_shards} PROPERTIES
    FIXTURES_REQUIRED build_asan LABELS "unit;asan")
endforeach()

# fixture: one test per case folder, with zevrin and with the sanitizers'.
file(GLOB zevrin_fixture_entries CONFIGURE_DEPENDS LIST_DIRECTORIES true ${zevrin_root}/tests/fixtures/*)
foreach(entry ${zevrin_fixture_entries})
  if(IS_DIRECTORY ${entry})
    get_filename_component(case ${entry} NAME)
    add_test(NAME fixture.${case}
      COMMAND python3 tests/fixtures/run.py posix ${zevrin_program} ${case}
      WORKING_DIRECTORY ${zevrin_root})
    set_tests_properties(fixture.${case} PROPERTIES LABELS fixture)
    add_test(NAME fixture.asan.${case}
      COMMAND python3 tests/fixtures/run.py posix ${zevrin_root}/build/asan/src/zevrin ${case}
      WORKING_DIRECTORY ${zevrin_root})
    set_tests_properties(fixture.asan.${case} PROPERTIES FIXTURES_REQUIRED build_asan LABELS "fixture;asan")
  endif()
endforeach()
add_test(NAME fixture.options COMMAND python3 tests/app/posix_main_test.py ${zevrin_program}
  WORKING_DIRECTORY ${zevrin_root})
set_tests_properties(fixture.options PROPERTIES LABELS fixture)
add_test(NAME fixture.lifecycle COMMAND python3 tests/lifecycle/lifecycle_test.py ${zevrin_program}
  WORKING_DIRECTORY ${zevrin_root})
set_tests_properties(fixture.lifecycle PROPERTIES LABELS fixture)

# safety: one test per script; the scripts find the program in $ZEVRIN.
file(GLOB zevrin_safety_scripts CONFIGURE_DEPENDS
  ${zevrin_root}/tests/safety/*_test.py ${zevrin_root}/tests/safety/*_test.sh)
foreach(script ${zevrin_safety_scripts})
  get_filename_component(name ${script} NAME_WE)
  string(REGEX REPLACE "_test$" "" name ${name})
  if(script MATCHES "\\.py$")
    set(command python3 ${script})
  else()
    set(command bash ${script})
  endif()
  add_test(NAME safety.${name} COMMAND ${command} WORKING_DIRECTORY ${zevrin_root})
  set_tests_properties(safety.${name} PROPERTIES ENVIRONMENT "ZEVRIN=${zevrin_program}" LABELS safety)
endforeach()

# fuzz: one test per target, each running for the same bounded time.
file(STRINGS ${zevrin_root}/fuzz/targets.txt zevrin_fuzz_targets)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${zevrin_root}/fuzz/targets.txt)
foreach(target ${zevrin_fuzz_targets})
  add_test(NAME fuzz.${target}
    COMMAND sh -c "exec fuzz/run.sh --no-build \"\${ZEVRIN_FUZZ_SECONDS:-60}\" ${target}"
    WORKING_DIRECTORY ${zevrin_root})
  set_tests_properties(fuzz.${target} PROPERTIES FIXTURES_REQUIRED build_fuzz LABELS fuzz)
endforeach()

# wine: the prefix that every Wine test copies, then one test per script and
# per shard of the unit tests, each in a prefix and on a screen of its own.
add_test(NAME wine.setup COMMAND bash tests/wine/run.sh --setup WORKING_DIRECTORY ${zevrin_root})
set_tests_properties(wine.setup PROPERTIES FIXTURES_SETUP wine_prefix FIXTURES_REQUIRED build_windows
  LABELS build)
set(zevrin_wine_tests)
foreach(shard RANGE 1 ${zevrin_unit_shards})
  list(APPEND zevrin_wine_tests unit-${shard}-of-${zevrin_unit_shards})
endforeach()
file(GLOB zevrin_wine_scripts CONFIGURE_DEPENDS ${zevrin_root}/tests/wine/test_*.sh)
foreach(script ${zevrin_wine_scripts})
  get_filename_component(name ${script} NAME)
  list(APPEND zevrin_wine_tests ${name})
endforeach()
foreach(name ${zevrin_wine_tests})
  string(REGEX REPLACE "^test_|\\.sh$" "" short ${name})
  add_test(NAME wine.${short} COMMAND bash tests/wine/run.sh --in-prefix ${name}
    WORKING_DIRECTORY ${zevrin_root})
  set_tests_properties(wine.${short} PROPERTIES FIXTURES_REQUIRED "build_windows;wine_prefix" LABELS wine)
endforeach()

# The longest tests first, so that they do not start last on a fresh build
# tree (CTest then orders by the times it recorded): seconds on 15 cores.
foreach(entry wine.win32_lock:160 wine.win32_kills:150 safety.kill:130 unit.asan.2-of-4:90
              unit.asan.4-of-4:80 unit.asan.1-of-4:80 wine.unit-3-of-4:65 fuzz.merge:60
              fuzz.round_trip:60 fuzz.remove:60 fuzz.loaders:60 fuzz.section_ops:60
              fuzz.line_reader:60 wine.reproducible:57 wine.unit-1-of-4:47)
  string(REPLACE ":" ";" pair ${entry})
  list(GET pair 0 name)
  list(GET pair 1 seconds)
  if(TEST ${name})
    set_tests_properties(${name} PROPERTIES COST ${seconds})
  endif()
endforeach()
