#!/bin/bash
# The system calls with which Zevrin.exe makes its result durable, read from
# Wine's relay trace (WINEDEBUG=+relay, narrowed with RelayFromInclude to
# the program's own calls and with RelayInclude to the calls below):
# - a merge into an existing target: the work file, created new, is
#   flushed (FlushFileBuffers) before MoveFileEx puts it in place with
#   flags 9 (MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH); then the
#   target's folder is flushed through a handle opened with
#   FILE_FLAG_BACKUP_SEMANTICS (Wine's MoveFileEx is a plain rename(), and
#   write-through does not reach the folder); the work file takes the old
#   target's DACL with its protection as it was (a file under Wine has no
#   protected DACL: UNPROTECTED_DACL_SECURITY_INFORMATION);
# - a merge into missing folders: each folder made is flushed into its
#   parent, and the target's folder after the rename.
set -uo pipefail
source tests/wine/lib.sh
source tests/wine/files_lib.sh

scratch=$(make_scratch trace)
debug_key='HKCU\Software\Wine\Debug'
cleanup() {
  wine reg delete "$debug_key" /v RelayFromInclude /f >/dev/null 2>&1
  wine reg delete "$debug_key" /v RelayInclude /f >/dev/null 2>&1
  rm -rf "$scratch"
}
trap cleanup EXIT
bin=$scratch/bin
mkdir -p "$bin"
exe=$(install_zevrin "$bin")
cp "$example/Zevrin.dat" "$bin/"

calls=""
for module in kernel32 kernelbase; do
  for call in CreateFileA CreateFileW CloseHandle FlushFileBuffers MoveFileExA MoveFileExW CreateDirectoryA CreateDirectoryW; do
    calls+="$module.$call;"
  done
done
calls+="advapi32.SetSecurityInfo"
wine reg add "$debug_key" /v RelayFromInclude /t REG_SZ /d zevrin /f >/dev/null 2>&1 &&
  wine reg add "$debug_key" /v RelayInclude /t REG_SZ /d "$calls" /f >/dev/null 2>&1 ||
  { fail "cannot narrow the relay trace"; finish; }

# traced NAME TARGET: a silent merge of the example into TARGET, with its
# trace in SCRATCH/NAME.trace; then the checks of check.py on that trace.
traced() {
  local name=$1 target=$2
  WINEDEBUG=-all,+relay wine "$exe" "$(wine_path "$scratch/in/source.ini")|$(wine_path "$target")|$(wine_path "$scratch/in/selection.txt")|/SILENT" \
    </dev/null >/dev/null 2>"$scratch/$name.trace"
  local status=$?
  ((status == 0)) || fail "$name: exit code $status"
  [[ -f $target ]] || fail "$name: no target"
  local report
  report=$(python3 - "$scratch/$name.trace" "$(wine_path "$target")" <<'PY'
import re, sys

trace, target = sys.argv[1], sys.argv[2]
call_re = re.compile(r'^([0-9a-f]+):Call (\w+)\.(\w+)\((.*)\) ret=[0-9a-f]+$')
ret_re = re.compile(r'^([0-9a-f]+):Ret  (\w+)\.(\w+)\(\) retval=([0-9a-f]+) ret=[0-9a-f]+$')

def norm(path):
    # The form the program used (ANSI or "\\?\" wide), as one spelling.
    path = path.replace('\\\\', '\\')
    if path.startswith('\\\\?\\') or path.startswith('\\??\\'):
        path = path[4:]
    return path.rstrip('\\').lower()

def args_of(text):
    out, current, quoted, i = [], '', False, 0
    while i < len(text):
        c = text[i]
        if c == '\\' and quoted:
            current += text[i:i + 2]
            i += 2
            continue
        if c == '"':
            quoted = not quoted
        if c == ',' and not quoted:
            out.append(current)
            current = ''
        else:
            current += c
        i += 1
    out.append(current)
    values = []
    for arg in out:
        m = re.match(r'^[0-9a-f]+ L?"(.*)"$', arg)
        values.append(norm(m.group(1)) if m else arg)
    return values

# Every traced call of the thread that names the target, with its result.
events, pending = [], {}
for line in open(trace, encoding='latin-1'):
    line = line.rstrip('\n')
    m = call_re.match(line)
    if m:
        tid, _, function, args = m.groups()
        pending[tid] = (function, args_of(args))
        continue
    m = ret_re.match(line)
    if m and m.group(1) in pending:
        tid = m.group(1)
        function, args = pending.pop(tid)
        # CreateFileA and CreateFileW alike.
        events.append((tid, re.sub(r'(?<=[a-z])[AW]$', '', function), args, int(m.group(4), 16)))
target = norm(target)
folder = target.rsplit('\\', 1)[0]
tids = {e[0] for e in events if target in e[2]}
events = [e for e in events if e[0] in tids]
problems = []
def check(ok, what):
    print(('ok: ' if ok else 'FAIL: ') + what)

def index_of(predicate, start=0):
    for i in range(start, len(events)):
        if predicate(events[i]):
            return i
    return None

moves = [i for i, e in enumerate(events) if e[1] == 'MoveFileEx' and e[2][1] == target]
check(len(moves) == 1, f'one MoveFileEx onto the target ({len(moves)})')
if not moves:
    sys.exit(0)
move = moves[0]
work, _, flags = events[move][2]
check(flags == '00000009', f'MoveFileEx flags {flags} (9: replace existing, write through)')
check(re.search(r'\\[0-9]{5}$', work) is not None, f'the work file {work} is moved')
created = index_of(lambda e: e[1] == 'CreateFile' and e[2][0] == work and e[3] != 0xffffffff)
if created is None:
    check(False, 'the work file is created')
    sys.exit(0)
handle = f'{events[created][3]:08x}'
check(events[created][2][4] == '00000001', 'the work file is created new (CREATE_NEW)')
closed = index_of(lambda e: e[1] == 'CloseHandle' and e[2][0] == handle, created + 1)
flushed = index_of(lambda e: e[1] == 'FlushFileBuffers' and e[2][0] == handle and e[3] == 1, created + 1)
check(flushed is not None and flushed < move and (closed is None or flushed < closed),
      'the work file is flushed through its handle before it is closed and moved')

def folder_flushed(path, after):
    # A handle of the folder opened for writing with FILE_FLAG_BACKUP_SEMANTICS
    # after `after`, then FlushFileBuffers of that handle.
    for i in range(after + 1, len(events)):
        e = events[i]
        if e[1] == 'CreateFile' and e[2][0] == path and e[3] != 0xffffffff and int(e[2][5], 16) & 0x02000000 \
                and int(e[2][1], 16) & 0x40000000:
            h = f'{e[3]:08x}'
            if index_of(lambda f: f[1] == 'FlushFileBuffers' and f[2][0] == h and f[3] == 1, i + 1) is not None:
                return True
    return False

check(folder_flushed(folder, move), f'the target\'s folder {folder} is flushed after the rename')
made = [(i, e[2][0]) for i, e in enumerate(events) if e[1] == 'CreateDirectory' and e[3] == 1]
for i, path in made:
    check(folder_flushed(path.rsplit('\\', 1)[0], i), f'the new folder {path} is flushed into its parent')
print(f'folders made: {len(made)}')
security = [e for e in events if e[1] == 'SetSecurityInfo' and e[2][0] == handle]
if security:
    what = int(security[0][2][2], 16)
    check(what & 0x20000000 and not what & 0x80000000,
          f'the work file takes the old DACL unprotected, as it was (SetSecurityInfo flags {what:08x})')
    print('security copied: yes')
else:
    print('security copied: no')
PY
)
  echo "$report" | sed "s/^/$name: /"
  local line
  while IFS= read -r line; do
    [[ $line == FAIL:* ]] && fail "$name: ${line#FAIL: }"
  done <<<"$report"
  [[ $report == *"ok: "* ]] || fail "$name: nothing was checked (is the trace empty?)"
  last_report=$report
}

put_inputs "$scratch/in" no-target
mkdir -p "$scratch/existing"
cp "$example/target.ini" "$scratch/existing/target.ini"
traced existing "$scratch/existing/target.ini"
[[ $last_report == *"security copied: yes"* ]] || fail "existing: the old target's security was not given to the work file"
traced new-folders "$scratch/new/new1/new2/target.ini"
[[ $last_report == *"folders made: 3"* ]] || fail "new-folders: the trace does not show three folders made"
finish
