# Helpers for the tests of how Zevrin.exe reaches its files (source after
# lib.sh).  The inputs are those of the worked example; what a run must make
# of them is what the POSIX zevrin makes of the same bytes.

example=tests/fixtures/worked-example

# use_example NAME: use_scratch NAME, with $expected what the POSIX zevrin
# makes of the example and $exe Zevrin.exe installed in $bin.
use_example() {
  use_scratch "$1"
  expected=$(posix_result "$scratch") || exit 1
  bin=$scratch/bin
  exe=$(install_example "$bin")
}

# install_example DIR: Zevrin.exe and the example's catalogue in DIR (made
# when missing); prints the program's path.
install_example() {
  mkdir -p "$1"
  install_zevrin "$1"
  cp "$example/Zevrin.dat" "$1/"
}

# put_inputs DIR [NO_TARGET]: the example's source, selection list and
# (unless NO_TARGET is given) target in DIR.
put_inputs() {
  mkdir -p "$1"
  cp "$example/source.ini" "$example/selection.txt" "$1/"
  [[ -n ${2:-} ]] || cp "$example/target.ini" "$1/"
}

# posix_result SCRATCH [NO_TARGET]: merges the example with the POSIX build
# in SCRATCH/posix (its target missing with NO_TARGET) and prints the path
# of the result.  The result must differ from the example's target, or a
# comparison with it would not show a merge.
posix_result() {
  local dir=$1/posix${2:+-new}
  put_inputs "$dir" "${2:-}"
  mkdir -p "$dir/bin"
  cp "$ZEVRIN_POSIX_BUILD/src/zevrin" "$example/Zevrin.dat" "$dir/bin/"
  "$dir/bin/zevrin" "$dir/source.ini|$dir/target.ini|$dir/selection.txt|/SILENT" </dev/null >/dev/null 2>&1
  if [[ ! -f $dir/target.ini ]] || cmp -s "$dir/target.ini" "$example/target.ini"; then
    echo "the POSIX zevrin did not merge the example" >&2
    return 1
  fi
  printf '%s' "$dir/target.ini"
}

# snapshot DIR [files]: every entry below DIR with its type, size, mode,
# change time and checksum, to compare before and after a run.  With
# "files", folders are left out: a run that made and removed a work file
# has changed its folder's time and nothing else.
snapshot() {
  (
    cd "$1" || exit 1
    if [[ ${2:-} == files ]]; then
      find . -type f -printf '%y %s %m %T@ %p\n' | sort
    else
      find . -printf '%y %s %m %T@ %p\n' | sort
    fi
    find . -type f -exec md5sum {} + | sort -k2
  )
}

# same_bytes WHAT ACTUAL EXPECTED: a check that the two files are equal.
same_bytes() {
  if [[ -f $2 ]] && cmp -s "$2" "$3"; then
    pass "$1"
  else
    fail "$1: $(cmp "$2" "$3" 2>&1 | head -n 1)"
  fi
}

# only_entries WHAT DIR NAME...: a check that DIR holds exactly these names.
only_entries() {
  local what=$1 dir=$2
  shift 2
  local expected actual
  expected=$(printf '%s\n' "$@" | sort)
  actual=$(ls -A "$dir" | sort)
  if [[ $actual == "$expected" ]]; then
    pass "$what"
  else
    fail "$what: $dir holds $(tr '\n' ' ' <<<"$actual")"
  fi
}

# long_dir BASE LENGTH: a folder below BASE whose Windows path is just
# longer than LENGTH characters, made of components of 40; prints it.
long_dir() {
  local dir=$1 n=0
  while (($(wine_path "$dir" | wc -c) <= $2)); do
    n=$((n + 1))
    dir=$dir/$(printf 'p%02d' "$n")$(printf '%037d' 0 | tr 0 x)
  done
  mkdir -p "$dir"
  printf '%s' "$dir"
}

# make_products SHARED COUNT BIN TARGET [FILLER]: product K's source in
# SHARED/source-K.ini (a foreign section, FILLER's lines after it when given,
# and a vendor section whose one filter the catalogue gives to a selected
# component), the catalogue in BIN/Zevrin.dat and SHARED/posix/bin, the
# selection list in SHARED/selection.txt; then the POSIX zevrin merges every
# product, one after the other, into TARGET.
make_products() {
  local shared=$1 products=$2 bin=$3 target=$4 filler=${5:-} k
  mkdir -p "$shared/posix/bin"
  : >"$shared/catalogue"
  : >"$shared/selection.txt"
  for k in $(seq "$products"); do
    {
      printf '[Product %s]\r\nKey=value %s\r\n' "$k" "$k"
      [[ -n $filler ]] && printf '%s\n' "$filler"
      printf '[ZANTO Product %s Filters]\r\nFilter=PK%s, product%s.flt\r\n' "$k" "$k" "$k"
    } >"$shared/source-$k.ini"
    printf 'PK%s, Product %s\r\n' "$k" "$k" >>"$shared/catalogue"
    printf 'Product %s Filters,1\r\n' "$k" >>"$shared/selection.txt"
  done
  cp "$shared/catalogue" "$bin/Zevrin.dat"
  cp "$shared/catalogue" "$shared/posix/bin/Zevrin.dat"
  cp "$ZEVRIN_POSIX_BUILD/src/zevrin" "$shared/posix/bin/"
  for k in $(seq "$products"); do
    "$shared/posix/bin/zevrin" "$shared/source-$k.ini|$target|$shared/selection.txt|/SILENT" </dev/null >/dev/null 2>&1
  done
}

# sections FILE: the file's sections, one line each (the digest of its
# lines and their start), sorted: the same set whatever order they were
# appended in.
sections() {
  python3 - "$1" <<'PY'
import hashlib, sys
blocks, current = [], []
lines = open(sys.argv[1], "rb").read().split(b"\r\n")
if lines and lines[-1] == b"":
    lines.pop()  # after the last line end: no line of the last section
for line in lines:
    if line.startswith(b"["):
        blocks.append(b"|".join(current))
        current = []
    current.append(line)
blocks.append(b"|".join(current))
for block in sorted(blocks):
    print(hashlib.md5(block).hexdigest(), block[:60].decode("latin-1"))
PY
}
