# Sourced by the rig's commands. Lays out a throw-away Windows world inside a build tree: a Wine
# prefix, an X server, and virtual null-modem cables that the prefix sees as COM ports; and takes
# it all down again, also when a test fails or the run is interrupted.
#
# Cables (program end <-> device end): COM1 <-> COM21, COM2 <-> COM22. COM1 and COM2 are
# registered as Ports-class devices, so the program's port list shows them.

RIG_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The prefix work the Linux launchers do too: Wine commands, prefixes, the desktop, device checks.
. "$RIG_ROOT/linux/quarn-wine.sh"
RIG_CABLES="1:21 2:22"
RIG_PIDS=()
declare -gA RIG_STARTS=()
# The rigs of one build tree: the template that rig/test lays once, and a rig of its own for each
# test (rig/with-rig), copied from it.
rig_home() { printf '%s/rigs' "$1"; }

rig_log() { printf 'rig: %s\n' "$*" >&2; }
wine_say() { rig_log "$@"; }
# The build tree: $QUARN_BUILD, by default build/ in the source tree; made when missing, printed
# as an absolute path.
rig_build_dir() {
    local build=${QUARN_BUILD:-$RIG_ROOT/build}
    mkdir -p "$build" && (cd "$build" && pwd)
}
# rig_wait SECONDS COMMAND...: true once COMMAND succeeds, tried every tenth of a second; false
# when it still fails after SECONDS.
rig_wait() {
    local i tenths=$(($1 * 10))
    shift
    for ((i = 0; i < tenths; i++)); do "$@" && return 0; sleep 0.1; done
    "$@"
}

# Installs what is missing; without root, says what to run instead.
rig_install() {
    local missing=()
    command -v x86_64-w64-mingw32-g++-posix >/dev/null || missing+=(g++-mingw-w64-x86-64)
    command -v wine >/dev/null || missing+=(wine)
    [ -x /usr/lib/wine/wine64 ] || missing+=(wine64)
    command -v Xvfb >/dev/null || missing+=(xvfb)
    command -v socat >/dev/null || missing+=(socat)
    command -v cmake >/dev/null || missing+=(cmake)
    [ -f /usr/src/googletest/CMakeLists.txt ] || missing+=(googletest)
    command -v xdotool >/dev/null || missing+=(xdotool)
    command -v inotifywait >/dev/null || missing+=(inotify-tools)
    command -v convert >/dev/null && convert -version 2>/dev/null | grep -q ImageMagick || missing+=(imagemagick)
    command -v xdpyinfo >/dev/null || missing+=(x11-utils)
    [ -d /usr/share/wine/fonts ] || missing+=(fonts-wine)
    command -v zip >/dev/null || missing+=(zip)
    command -v git >/dev/null || missing+=(git)
    command -v rsvg-convert >/dev/null || missing+=(librsvg2-bin)
    command -v icotool >/dev/null || missing+=(icoutils)
    command -v lintian >/dev/null || missing+=(lintian)
    command -v desktop-file-validate >/dev/null || missing+=(desktop-file-utils)
    # Debian's own python3 (another one may come first on PATH) with pefile.
    /usr/bin/python3 -c 'import pefile' 2>/dev/null || missing+=(python3-pefile)
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" != 0 ]; then
        rig_log "missing packages; as root run: apt-get update && apt-get install -y ${missing[*]}"
        return 1
    fi
    rig_log "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >/dev/null && apt-get install -y -qq "${missing[@]}" >/dev/null
}

rig_build() {
    local build=$1
    mkdir -p "$build"
    # The presets are found from the source tree, whatever the caller's folder.
    (cd "$RIG_ROOT" && cmake --preset mingw -B "$build") >"$build/configure.log" 2>&1 || { cat "$build/configure.log"; return 1; }
    if ! cmake --build "$build" -j "$(nproc)" >"$build/build.log" 2>&1; then
        grep -v -E '^\[ *[0-9]+%\]' "$build/build.log" | tail -60
        rig_log "the build failed (full log: $build/build.log)"
        return 1
    fi
    # Warnings are worth seeing even when the build goes through.
    grep -E 'warning:' "$build/build.log" || true
}

# Wine commands of the rig write to its log.
rig_wine() { QUARN_WINE_LOG=$RIG/wine.log wine_quiet "$@"; }
rig_wine_tries() { QUARN_WINE_LOG=$RIG/wine.log wine_tries "$@"; }
# True once Wine maps each named port (COMn) to a device; the mapping is made as its server starts.
rig_ports_mapped() {
    local port
    for port in "$@"; do
        rig_wait 30 test -e "$WINEPREFIX/dosdevices/${port,,}" || { rig_log "Wine did not map $port"; return 1; }
    done
}

# A process the rig started, ended with it. Its id and start time go to $RIG/pids as well, so that
# rig_sweep can end it when the rig's own shell was killed (CTest kills a test that runs too long).
rig_track() {
    RIG_PIDS+=("$1")
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
    RIG_STARTS[$1]=$(rig_start_time "$stat")
    printf '%s %s\n' "$1" "${RIG_STARTS[$1]}" >>"$RIG/pids"
}
# rig_runs_as PID START: true while PID is the process that started at clock tick START. One that
# ended (a cable a test pulled) is reaped by this shell at once, and on a busy machine its number
# soon belongs to another process, another rig's Wine server among them.
rig_runs_as() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) && [ "$(rig_start_time "$stat")" = "$2" ]
}
# True while PID is still the process rig_track saw.
rig_tracked_runs() { rig_runs_as "$1" "${RIG_STARTS[$1]:-}"; }
# The 22nd field of /proc/PID/stat, after the command name (which may hold blanks) in brackets.
rig_start_time() { local rest=${1##*) }; set -- $rest; printf '%s' "${20}"; }

rig_start_display() {
    rm -f "$RIG/display"
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$RIG/display" >"$RIG/xvfb.log" 2>&1 &
    rig_track $!
    rig_wait 30 test -s "$RIG/display" || { rig_log "Xvfb did not start"; return 1; }
    export DISPLAY=":$(tr -d '\n' <"$RIG/display")"
}

rig_lay_cables() {
    mkdir -p "$RIG/cable"
    local pair near far
    for pair in $RIG_CABLES; do
        near=${pair%%:*}; far=${pair##*:}
        rm -f "$RIG/cable/com$near" "$RIG/cable/com$far"
        socat PTY,raw,echo=0,link="$RIG/cable/com$near" PTY,raw,echo=0,link="$RIG/cable/com$far" \
            >"$RIG/socat-com$near.log" 2>&1 &
        rig_track $!
        rig_wait 30 test -e "$RIG/cable/com$near" -a -e "$RIG/cable/com$far" ||
            { rig_log "socat cable COM$near did not come up"; return 1; }
    done
}

# Activates the Wine window at desktop position X Y with a click (there is no window manager to
# give it the focus), so that keys typed afterwards reach it.
rig_click() {
    local w
    w=$(xdotool search --name 'Wine desktop' 2>/dev/null | head -1)
    [ -n "$w" ] && xdotool windowfocus "$w" 2>/dev/null
    xdotool mousemove "$1" "$2" click 1
}

# Restarts the prefix's Wine server, so that it maps the ports anew, and keeps it running.
# The server's standard error (its last words, and the list of every object it holds, which it
# writes at a SIGHUP) goes to $RIG/wineserver.log; with core dumps allowed a crash leaves a core in its folder instead of
# Wine's own handler ending it with a line. RIG_SERVER is the server's pid and start time.
#
# Started as wineserver starts itself, the server leads a session of its own without a terminal,
# and the first COM port's pty it opens becomes its controlling terminal: every pull of that cable
# then sends it SIGHUP. So it runs in the foreground mode, which starts no session, in a session
# whose leader (a shell) ends at once: a process that leads no session never gets a terminal.
rig_restart_server() {
    local i pid=
    for i in 1 2 3 4 5; do
        wine_stop
        pid=$(ulimit -c unlimited
            setsid sh -c 'wineserver -f -p </dev/null >/dev/null 2>>"$1" 7>&- 8>&- 9>&- & echo $!' sh "$RIG/wineserver.log")
        # Serving once it listens on its socket; one that found another server holding the prefix
        # ended at once.
        local tenths=0
        while [ -d "/proc/$pid" ] && ! rig_server_listens "$pid" && [ $((tenths += 1)) -le 100 ]; do sleep 0.1; done
        rig_server_listens "$pid" && break
        pid=
        sleep 0.5
    done
    [ -n "$pid" ] || { rig_log "no Wine server of its own could be started for $WINEPREFIX"; return 1; }
    RIG_SERVER="$pid $(rig_start_time "$(cat "/proc/$pid/stat")")"
    RIG_SERVER_DIR=$(readlink "/proc/$pid/cwd")
    rig_wine cmd /c exit 0
}
# True while the server PID holds its listening socket in its folder.
rig_server_listens() {
    [ -S "$(readlink "/proc/$1/cwd" 2>/dev/null)/socket" ] && ls -l "/proc/$1/fd" 2>/dev/null | grep -q 'socket:'
}

# rig_new_prefix PREFIX COMn=PATH...: a new prefix whose COM ports are the given Unix paths. Wine's
# device manager maps COMn from HKLM\Software\Wine\Ports when its server starts, so the values go
# in first; the caller adds what else the prefix needs and then starts its server with
# rig_serve_prefix.
rig_new_prefix() {
    wine_env "$1"
    shift
    QUARN_WINE_LOG=$RIG/wine.log wine_make_prefix || return 1
    local port
    for port in "$@"; do
        rig_wine_tries reg add 'HKLM\Software\Wine\Ports' /v "${port%%=*}" /d "${port#*=}" /f || return 1
    done
}
# rig_serve_prefix COMn...: (re)starts the prefix's server and waits until it maps the ports.
rig_serve_prefix() {
    rig_restart_server
    rig_ports_mapped "$@"
}

# The rig's prefix: both ends of every cable, a Wine desktop when no window manager runs, and the
# program's ends registered as Ports-class devices.
rig_make_prefix() {
    local pair ports=() names=() near_ports=()
    for pair in $RIG_CABLES; do
        ports+=("COM${pair%%:*}=$RIG/cable/com${pair%%:*}" "COM${pair##*:}=$RIG/cable/com${pair##*:}")
        names+=("COM${pair%%:*}" "COM${pair##*:}")
        near_ports+=("COM${pair%%:*}")
    done
    rig_new_prefix "$RIG/prefix" "${ports[@]}" || return 1
    QUARN_WINE_LOG=$RIG/wine.log wine_set_desktop || return 1
    rig_serve_prefix "${names[@]}" || return 1
    rig_wine "$BUILD/quarn-portreg.exe" add "${near_ports[@]}" || { rig_log "port registration failed"; return 1; }
}

# The processes of Wine itself (its loader, preloader and server: executables of Wine's own
# folder) in the prefix PREFIX (their WINEPREFIX) that started at or after the clock tick SINCE:
# what the rig started there, never another rig's of the same name from before. Every process
# started from a shell of the rig holds the prefix in its environment too (ctest and the tests'
# own shells under rig/test): those are no Wine.
RIG_WINE_DIR=$(dirname "$(readlink -f /usr/lib/wine/wine64)")
rig_prefix_processes() {
    local environ pid stat
    for environ in $(grep -lzxF "WINEPREFIX=$1" /proc/[0-9]*/environ 2>/dev/null); do
        pid=${environ#/proc/}
        pid=${pid%/environ}
        [ "$(dirname "$(readlink "/proc/$pid/exe" 2>/dev/null)")" = "$RIG_WINE_DIR" ] || continue
        stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
        [ "$(rig_start_time "$stat")" -ge "$2" ] && echo "$pid"
    done
    return 0
}
# True while the server rig_restart_server started still runs: one a Wine command started after
# it had gone would hide that it went.
rig_server_runs() { [ -n "${RIG_SERVER:-}" ] && rig_runs_as "${RIG_SERVER% *}" "${RIG_SERVER#* }"; }
# What the rig's server left of why it went: a core in its folder (its working directory), the
# last line of its log that is none of its object list's.
rig_server_remains() {
    local core= last
    [ -s "${RIG_SERVER_DIR:-/nonexistent}/core" ] && core="; it left a core: $RIG_SERVER_DIR/core"
    last=$(grep -av '^0x[0-9a-f]*:\|^    [0-9a-f]\{4\}: ' "$RIG/wineserver.log" 2>/dev/null | tail -1)
    printf 'its last words: %s%s' "${last:-none}" "$core"
}

rig_down() {
    [ -n "${RIG_DOWN_DONE:-}" ] && return 0
    RIG_DOWN_DONE=1
    [ -n "${WINEPREFIX:-}" ] && { wineserver -k >/dev/null 2>&1 || true; }
    local pid left=()
    for pid in "${RIG_PIDS[@]+"${RIG_PIDS[@]}"}"; do
        if rig_tracked_runs "$pid"; then kill "$pid" 2>/dev/null || true; fi
    done
    for pid in "${RIG_PIDS[@]+"${RIG_PIDS[@]}"}"; do wait "$pid" 2>/dev/null || true; done
    RIG_PIDS=()
    # Wine's services outlive a server that went away (wineserver -k then reaches nobody).
    if [ -n "${WINEPREFIX:-}" ] && [ -n "${RIG_SINCE:-}" ]; then
        mapfile -t left < <(rig_prefix_processes "$WINEPREFIX" "$RIG_SINCE")
        if [ ${#left[@]} -gt 0 ]; then
            local names=()
            for pid in "${left[@]}"; do names+=("$(cat "/proc/$pid/comm" 2>/dev/null)($pid)"); done
            rig_log "ending what was left running in $WINEPREFIX: ${names[*]}"
            kill -9 "${left[@]}" 2>/dev/null || true
        fi
    fi
}

# rig_up BUILD [display]: "display" uses the current X display when one answers.
rig_up() {
    export BUILD=$1 RIG=$1/rig-run
    rig_lock "$RIG.lock" "another rig/run, rig/shell or rig/bench of this build tree" || return 1
    trap rig_down EXIT
    trap 'rig_down; exit 130' INT
    trap 'rig_down; exit 143' TERM
    mkdir -p "$RIG"
    : >"$RIG/wine.log"
    if [ "${2:-}" = display ] && [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
        rig_log "using display $DISPLAY"
        RIG_HEADLESS=
    else
        rig_start_display || return 1
        RIG_HEADLESS=1
    fi
    rig_lay_cables || return 1
    rig_make_prefix || return 1
    export QUARN_RIG=$RIG
    rig_log "ready: WINEPREFIX=$WINEPREFIX DISPLAY=$DISPLAY cables $RIG_CABLES"
}

# rig_lock FILE WHAT: an exclusive lock on FILE for as long as this shell lives, held by a process
# of its own that ends with the shell, even a killed one (so no child of the shell holds it after
# the shell went); false, with a line, when WHAT holds it.
rig_lock() {
    local lock=$1 held=$1.$$ holder
    rm -f "$held"
    flock -n -E 75 "$lock" sh -c 'echo held; exec tail --pid="$1" -f /dev/null' sh $$ \
        </dev/null >"$held" 2>/dev/null 7>&- 8>&- 9>&- &
    holder=$!
    while [ ! -s "$held" ] && kill -0 $holder 2>/dev/null; do sleep 0.05; done
    [ -s "$held" ] && { rm -f "$held"; return 0; }
    rm -f "$held"
    rig_log "$2 holds $lock; this run would end its processes"
    return 1
}
# True while a rig's shell lives whose lock is FILE.
rig_locked() { [ -e "$1" ] && ! flock -n "$1" true; }

# Ends what a rig left behind when its shell could not take it down: its prefix's Wine server and
# the processes in its pids file that are still the ones it started (same id, same start time).
# A rig whose shell still lives is its own.
rig_sweep_one() {
    local dir=$1 pid start
    rig_locked "$dir.lock" && return 0
    [ -d "$dir/prefix" ] && { WINEPREFIX=$dir/prefix wineserver -k >/dev/null 2>&1 || true; }
    [ -f "$dir/pids" ] || return 0
    while read -r pid start; do
        if rig_runs_as "$pid" "$start"; then kill "$pid" 2>/dev/null || true; fi
    done <"$dir/pids"
    rm -f "$dir/pids"
}
rig_sweep() {
    local dir
    for dir in "$(rig_home "$1")"/*/; do [ -d "$dir" ] && rig_sweep_one "${dir%/}"; done
    return 0
}

# The template of a build tree's test rigs: a prefix made as rig_up makes it (its Desktop values
# set for a display without a window manager, its ports mapped and registered), with its server
# stopped so that the registry is on disk and the prefix can be copied.
rig_make_template() {
    export BUILD=$1 RIG
    RIG=$(rig_home "$1")/template
    rig_sweep_one "$RIG"
    rm -rf "$RIG" "$RIG.ready"
    mkdir -p "$RIG"
    : >"$RIG/wine.log"
    local display=${DISPLAY-} made=
    RIG_DOWN_DONE=
    rig_start_display && rig_lay_cables && rig_make_prefix && made=1
    wineserver -k >/dev/null 2>&1
    wineserver -w >/dev/null 2>&1
    rig_down
    RIG_DOWN_DONE=
    if [ -n "$display" ]; then export DISPLAY=$display; else unset DISPLAY; fi
    [ -n "$made" ] || { rig_log "the rig template could not be made (see $RIG)"; return 1; }
    touch "$RIG.ready"
}

# Copies a prefix: the program files Wine only reads are hard links into the template, everything
# else (the registry, .ini files, the links of dosdevices) is a copy of its own.
rig_copy_prefix() {
    local from=$1 to=$2
    cp -al "$from" "$to" || return 1
    (cd "$from" && find . -type f ! -iname '*.dll' ! -iname '*.exe' ! -iname '*.sys' ! -iname '*.drv' \
        ! -iname '*.ttf' ! -iname '*.tlb' ! -iname '*.ocx' ! -iname '*.cpl' ! -iname '*.acm' ! -iname '*.nls' \
        ! -iname '*.fon' ! -iname '*.ds' ! -iname '*.ax' ! -iname '*.com' -print0 |
        xargs -0 cp -a --parents --remove-destination -t "$to")
}

# rig_instance_up BUILD NAME: a rig of its own for one test, in BUILD/rigs/NAME: its X display, its
# cables, a copy of the template's prefix whose ports name those cables, and the prefix's server
# started. Exports what rig_up exports.
rig_instance_up() {
    export BUILD=$1 RIG
    RIG=$(rig_home "$1")/$2
    local template
    template=$(rig_home "$1")/template
    [ -f "$template.ready" ] || { rig_log "no rig template in $template: rig/test lays it"; return 1; }
    # What a killed run of this test left is swept first; a run of it that still lives is not.
    rig_sweep_one "$RIG"
    rig_lock "$RIG.lock" "another test named $2 of this build tree" || return 1
    trap rig_down EXIT
    trap 'rig_down; exit 130' INT
    trap 'rig_down; exit 143' TERM
    rm -rf "$RIG"
    mkdir -p "$RIG"
    : >"$RIG/wine.log"
    RIG_SINCE=$(rig_start_time "$(cat /proc/$$/stat)")
    rig_start_display || return 1
    rig_lay_cables || return 1
    rig_copy_prefix "$template/prefix" "$RIG/prefix" || { rig_log "the template prefix could not be copied"; return 1; }
    wine_env "$RIG/prefix"
    # The ports' values name the template's cables; Wine maps them anew when the server starts.
    sed -i "s|\"$template/cable/|\"$RIG/cable/|" "$WINEPREFIX/system.reg" || return 1
    local pair ports=()
    for pair in $RIG_CABLES; do
        ports+=("COM${pair%%:*}" "COM${pair##*:}")
        rm -f "$WINEPREFIX/dosdevices/com${pair%%:*}" "$WINEPREFIX/dosdevices/com${pair##*:}"
    done
    rig_restart_server
    rig_ports_mapped "${ports[@]}" || return 1
    local port
    for port in "${ports[@]}"; do
        [ "$(readlink "$WINEPREFIX/dosdevices/${port,,}")" = "$RIG/cable/${port,,}" ] ||
            { rig_log "Wine maps $port to $(readlink "$WINEPREFIX/dosdevices/${port,,}"), not to this rig's cable"; return 1; }
    done
    export QUARN_RIG=$RIG
}
