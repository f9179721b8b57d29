# Sourced by the launchers (quarn, quarn-read) and by the rig: the work on a Wine prefix that they
# share. The caller exports WINEPREFIX and sets QUARN_WINE_LOG, the file every Wine command writes
# to; everything Wine prints goes there, never to a pipe: the first Wine command in a prefix starts
# services that inherit its output handles, and a pipe reader would then wait for them forever.
# Descriptors 7 to 9 are the callers' own (a queue, a helper's input, a lock) and are closed for
# Wine. What goes wrong is said with wine_say, which a caller may define anew.

wine_say() { printf '%s\n' "$*" >&2; }

wine_env() { export WINEPREFIX=$1 WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="; }
wine_quiet() { wine "$@" >>"$QUARN_WINE_LOG" 2>&1 </dev/null 7>&- 8>&- 9>&-; }
# In a freshly made prefix on a busy machine a Wine command now and then fails at once ("Application
# could not be started"); a step whose failure would go unseen until it is needed is tried again.
wine_tries() {
    local i
    for i in 1 2 3; do wine_quiet "$@" && return 0; sleep 1; done
    wine_say "failed three times: wine $* (see $QUARN_WINE_LOG)"
    return 1
}
# Ends the prefix's server and everything running in it; the server writes the registry to disk.
wine_stop() {
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
}
# wine_start_server SECONDS: a new server that stays SECONDS after its last program (without a
# number, for good); its standard error goes to $QUARN_SERVER_LOG, if set. -p fails while a server
# still runs (one going down, or one a Wine command started meanwhile, which would end 3 s after
# its last program and could go away under the next one): then it is ended and -p tried again.
wine_start_server() {
    local i
    for i in 1 2 3 4 5; do
        wine_stop
        wineserver "-p${1:-}" >/dev/null 2>>"${QUARN_SERVER_LOG:-/dev/null}" 7>&- 8>&- 9>&- && return 0
        sleep 0.5
    done
    wine_say "no Wine server of its own could be started for $WINEPREFIX"
    return 1
}

# A new prefix in $WINEPREFIX. On a busy machine wineboot now and then fails at once, or leaves a
# prefix in which every Wine command fails ("could not load kernel32.dll"): the prefix counts once
# a command runs in it, and a second try starts from nothing.
wine_make_prefix() {
    local i
    for i in 1 2 3; do
        rm -rf "$WINEPREFIX"
        if wine_quiet wineboot -i && wine_quiet cmd /c exit 0; then
            # Debian's Wine does not pick up its own Marlett, which draws the caption buttons.
            cp /usr/share/wine/fonts/marlett.ttf "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null || true
            return 0
        fi
        wine_stop
    done
    wine_say "the Wine prefix $WINEPREFIX could not be made (see $QUARN_WINE_LOG)"
    return 1
}

# True when a window manager runs on the display: its check window is named on the root window and
# names itself (a stale property of one that has ended names a window that is gone).
display_has_wm() {
    local id
    id=$(xprop -root -notype _NET_SUPPORTING_WM_CHECK 2>/dev/null | sed -n 's/.*# *\(0x[0-9a-fA-F]*\).*/\1/p')
    [ -n "$id" ] && xprop -id "$id" -notype _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -qi "# *$id"
}
# With a window manager the program's windows are windows of the desktop like any other; without
# one, a desktop window of Wine's own gives them a caption, a frame and a close box. Takes effect
# when the prefix's server next starts. The choice is remembered in the prefix, so that a start on
# the same kind of display needs no Wine command for it.
wine_set_desktop() {
    local want=wine mark=$WINEPREFIX/.quarn-desktop
    display_has_wm && want=wm
    [ "$(cat "$mark" 2>/dev/null)" = "$want" ] && return 0
    if [ $want = wm ]; then
        wine_quiet reg delete 'HKCU\Software\Wine\Explorer' /v Desktop /f || true
    else
        wine_tries reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f &&
            wine_tries reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1024x768 /f || return 1
    fi
    printf '%s\n' $want >"$mark"
}

# Why the user cannot use the device PATH, or nothing when they can.
device_unusable() {
    local p=$1 group
    [ -e "$p" ] || { echo "$p does not exist: is the adapter plugged in? (ls -l /dev/serial/by-id)"; return; }
    [ -c "$p" ] || { echo "$p is not a character device (a serial port is one, e.g. /dev/ttyUSB0)"; return; }
    if ! [ -r "$p" ] || ! [ -w "$p" ]; then
        group=$(stat -L -c %G "$p")
        case $(stat -L -c %A "$p") in
        ????rw*) echo "$(id -un) may not read and write $p: it is for group $group; join it with: sudo usermod -aG $group $(id -un), then log in again" ;;
        *) echo "$(id -un) may not read and write $p: only its owner $(stat -L -c %U "$p") may (serial adapters are usually for group dialout; see the device's udev rule)" ;;
        esac
    fi
}
# DATA: the launchers' folder, $XDG_DATA_HOME/quarn (by the XDG rules a relative XDG_DATA_HOME is
# ignored) or ~/.local/share/quarn. Refuses (the caller's fail) what would make it someone else's.
data_folder() {
    local base=${XDG_DATA_HOME:-}
    case $base in /*) ;; *) base= ;; esac
    if [ -z "$base" ]; then
        [ -n "${HOME:-}" ] || fail "HOME is not set (nor XDG_DATA_HOME): quarn keeps its Wine prefix in ~/.local/share/quarn"
        case $HOME in /*) ;; *) fail "HOME is '$HOME', which is no absolute path: quarn keeps its Wine prefix in ~/.local/share/quarn" ;; esac
        base=$HOME/.local/share
    fi
    DATA=$base/quarn
    # sudo -E keeps the user's HOME: root's prefix there would lock the user out of their own.
    local owner
    if [ -e "$DATA" ]; then owner=$(stat -c %u "$DATA"); elif [ -n "${HOME:-}" ] && [ -e "$HOME" ]; then owner=$(stat -c %u "$HOME"); else owner=$(id -u); fi
    [ "$owner" = "$(id -u)" ] || fail "$DATA belongs to $(stat -c %U "$DATA" 2>/dev/null || id -un "$owner" 2>/dev/null || echo "user $owner"), not to $(id -un) (started with sudo -E?): start quarn as that user, without sudo"
}
# An absolute path for PATH, as the user meant it: CDPATH would make cd print and go elsewhere.
absolute_path() {
    case $1 in
    /*) printf '%s' "$1" ;;
    *) printf '%s/%s' "$(CDPATH='' cd -- "$(dirname -- "$1")" && pwd)" "$(basename -- "$1")" ;;
    esac
}

# ---- The launchers' session: the adapters as COM ports of the prefix ----
#
# Wine's device manager links dosdevices/comN when the prefix's server starts: from the values of
# HKLM\Software\Wine\Ports, and every number left free to one of the machine's own /dev/ttyS*.
# A comN whose link leads nowhere (a pulled adapter) or that has no link is opened as some other
# device. So every value COM1..COM255 names the folder no-port, which no open gets through, and
# the launcher itself links the adapters that are there, and only while they are there: the link
# is read at every open.
NO_PORT=../no-port

# The records of a session, for the functions below.
session_init() {
    declare -gA MAP_NUMBER=() PRESENT=() TOLD=()
    declare -ga MAP_PATH=() MAP_ORDER=() WANT=() LINKED=() ADAPTERS=() FIXED=()
}

# The value for every number, once per prefix; takes effect when the server next starts.
session_reserve_ports() {
    [ -e "$WINEPREFIX/.quarn-ports" ] && return 0
    mkdir -p "$WINEPREFIX/no-port" || return 1
    local n reg=$WINEPREFIX/.quarn-ports.reg
    {
        printf 'REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\r\n'
        for n in $(seq 255); do printf '"COM%d"="%s"\r\n' "$n" "$NO_PORT"; done
    } >"$reg" || return 1
    wine_quiet reg delete 'HKLM\Software\Wine\Ports' /f || true
    wine_tries reg import 'Z:'"${reg//\//\\}" || return 1
    rm -f "$reg"
    touch "$WINEPREFIX/.quarn-ports"
}

# link_port N TARGET: dosdevices/comN leads to TARGET from now on, without a moment of no link.
link_port() {
    local dd=$WINEPREFIX/dosdevices
    ln -sfn "$2" "$dd/.com$1.new" && mv -Tf "$dd/.com$1.new" "$dd/com$1"
}

# The adapters plugged in, in ADAPTERS: each link in $QUARN_DEVICES/serial/by-id, each ttyUSB* and
# ttyACM* that has no such link, and each ttyS* that is a real UART (its type in sysfs is not 0,
# "unknown").
adapters_find() {
    local dev=${QUARN_DEVICES:-/dev} sysfs=${QUARN_SYSFS:-/sys} p type
    local -A named=()
    ADAPTERS=()
    for p in "$dev"/serial/by-id/*; do
        [ -e "$p" ] || continue
        ADAPTERS+=("$p")
        named[$(readlink -f "$p")]=1
    done
    for p in "$dev"/ttyUSB[0-9]* "$dev"/ttyACM[0-9]*; do
        [[ ${p##*/} =~ ^tty(USB|ACM)[0-9]+$ ]] && [ -e "$p" ] || continue
        [ ${#named[@]} -gt 0 ] && [ -n "${named[$(readlink -f "$p")]:-}" ] && continue
        ADAPTERS+=("$p")
    done
    for p in "$dev"/ttyS[0-9]*; do
        [[ ${p##*/} =~ ^ttyS[0-9]+$ ]] && [ -e "$p" ] && [ -r "$sysfs/class/tty/${p##*/}/type" ] || continue
        type=0
        read -r type <"$sysfs/class/tty/${p##*/}/type" || continue
        [ "$type" != 0 ] || continue
        [ ${#named[@]} -gt 0 ] && [ -n "${named[$(readlink -f "$p")]:-}" ] && continue
        ADAPTERS+=("$p")
    done
}

# The port map, $DATA/ports: a line "COMn PATH" for every adapter seen so far, the ones seen least
# recently first. Lines it did not write are left out with a warning.
map_load() {
    MAP_NUMBER=() MAP_PATH=() MAP_ORDER=()
    [ -f "$DATA/ports" ] || return 0
    local line k=0 n path
    while IFS= read -r line || [ -n "$line" ]; do
        k=$((k + 1))
        if [[ $line =~ ^COM([1-9][0-9]?[0-9]?)[[:space:]]+(/[^[:space:]]+)[[:space:]]*$ ]] && [ "${BASH_REMATCH[1]}" -le 255 ]; then
            n=${BASH_REMATCH[1]} path=${BASH_REMATCH[2]}
            if [ -z "${MAP_PATH[$n]:-}" ] && [ -z "${MAP_NUMBER[$path]:-}" ]; then
                MAP_NUMBER[$path]=$n
                MAP_PATH[$n]=$path
                MAP_ORDER+=("$path")
                continue
            fi
        fi
        session_say "left out line $k of $DATA/ports, which is no 'COMn PATH' of its own (COM1 to COM255): ${line:0:80}"
    done <"$DATA/ports"
}

# map_number PATH: gives an adapter without a number the lowest free one, or, when all 255 are
# taken, the number of the adapter seen least recently that is not plugged in now (PRESENT).
map_number() {
    local p=$1 n old
    [ -n "${MAP_NUMBER[$p]:-}" ] && return 0
    for ((n = 1; n <= 255; n++)); do [ -z "${MAP_PATH[$n]:-}" ] && break; done
    if [ $n -gt 255 ]; then
        for old in "${MAP_ORDER[@]+"${MAP_ORDER[@]}"}"; do [ -z "${PRESENT[$old]:-}" ] && break; old=; done
        [ -n "${old:-}" ] || return 1
        n=${MAP_NUMBER[$old]}
        unset "MAP_NUMBER[$old]"
        local kept=() q
        for q in "${MAP_ORDER[@]+"${MAP_ORDER[@]}"}"; do [ "$q" = "$old" ] || kept+=("$q"); done
        MAP_ORDER=("${kept[@]}")
    fi
    MAP_NUMBER[$p]=$n
    MAP_PATH[$n]=$p
    MAP_ORDER+=("$p")
}

# Writes the map: the adapters not plugged in first, in their order, then the present ones by number.
map_save() {
    local p n
    {
        for p in "${MAP_ORDER[@]+"${MAP_ORDER[@]}"}"; do
            [ -n "${PRESENT[$p]:-}" ] || printf 'COM%s %s\n' "${MAP_NUMBER[$p]}" "$p"
        done
        for ((n = 1; n <= 255; n++)); do
            p=${MAP_PATH[$n]:-}
            if [ -n "$p" ] && [ "${MAP_NUMBER[$p]:-}" = "$n" ] && [ -n "${PRESENT[$p]:-}" ]; then
                printf 'COM%s %s\n' "$n" "$p"
            fi
        done
    } >"$DATA/ports.new" && mv -f "$DATA/ports.new" "$DATA/ports"
}

# WANT[n]: the path of COMn for every usable device: with FIXED (--port), the given ones that are
# there; otherwise the adapters plugged in, numbered by the map. A device the user may not use is
# left out, and said once (session_tell) while it stays so.
session_want() {
    local p why n
    PRESENT=() WANT=()
    if [ ${#FIXED[@]} -gt 0 ]; then
        for n in "${!FIXED[@]}"; do
            [ -z "$(device_unusable "${FIXED[$n]}")" ] && WANT[$n]=${FIXED[$n]}
        done
        return 0
    fi
    adapters_find
    for p in "${ADAPTERS[@]+"${ADAPTERS[@]}"}"; do
        why=$(device_unusable "$p")
        if [ -n "$why" ]; then
            [ -n "${TOLD[$p]:-}" ] || session_tell "left out: $why"
            TOLD[$p]=1
            continue
        fi
        unset "TOLD[$p]"
        PRESENT[$p]=1
    done
    for p in "${ADAPTERS[@]+"${ADAPTERS[@]}"}"; do
        [ -n "${PRESENT[$p]:-}" ] || continue
        if ! map_number "$p"; then
            session_tell "left out: $p, since all 255 COM numbers belong to adapters plugged in"
            unset "PRESENT[$p]"
            continue
        fi
        WANT[${MAP_NUMBER[$p]}]=$p
    done
}

# session_choose PATH...: WANT for a session, from the given devices (--port; COM1, COM2, ...
# in that order) or, without any, from the adapters plugged in and the map, which is written anew.
session_choose() {
    local i=0 p
    for p in "$@"; do
        i=$((i + 1))
        FIXED[$i]=$p
    done
    if [ ${#FIXED[@]} -eq 0 ]; then
        map_load
        session_want
        map_save
    else
        session_want
    fi
}

# The line that says which adapter is which COM port.
session_ports_line() {
    local n line=
    for n in "${!WANT[@]}"; do line+="${line:+, }COM$n is ${WANT[$n]}"; done
    printf '%s' "$line"
}
# The ports as quarn-portreg takes them: COMn=ADAPTER, with the adapter's file name (blanks as _),
# which becomes the port's friendly name "ADAPTER (COMn)" that quarn-read --list shows.
session_names() {
    local n names= adapter
    for n in "${!WANT[@]}"; do
        adapter=${WANT[$n]##*/}
        names+=" COM$n=${adapter//[[:space:]]/_}"
    done
    printf '%s' "$names"
}

# session_start PORTREG: the prefix's server started anew with the ports of WANT linked and
# registered as Ports-class devices, and quarn-portreg serving on descriptor 8 (session_ports) for
# as long as the session lasts. Needs the lock on $DATA.
session_start() {
    local portreg=$1 try n dd=$WINEPREFIX/dosdevices
    SESSION_HELPER=
    wine_stop
    session_reserve_ports || return 1
    wine_set_desktop || return 1
    wine_stop
    SESSION_ASKED=0
    for try in 1 2 3; do
        rm -f "$dd"/com[0-9]* "$dd"/.com[0-9]*
        wine_start_server 2 || return 1
        rm -f "$DATA/portreg.in" "$DATA/portreg.out"
        mkfifo "$DATA/portreg.in" || return 1
        wine "$portreg" serve <"$DATA/portreg.in" >"$DATA/portreg.out" 2>>"$QUARN_WINE_LOG" 7>&- 8>&- 9>&- &
        SESSION_HELPER=$!
        exec 8>"$DATA/portreg.in"
        SESSION_ASKED=0
        if session_ports && session_mapped; then break; fi
        exec 8>&-
        wait "$SESSION_HELPER" 2>/dev/null || true
        SESSION_HELPER=
        wine_stop
        [ $try = 3 ] && return 1
        sleep 1
    done
    # The last number is no value's (Wine takes values up to COM255) and gets the machine's port.
    link_port 256 "$NO_PORT" || return 1
    for n in "${!WANT[@]}"; do link_port "$n" "${WANT[$n]}" || return 1; done
    LINKED=()
    for n in "${!WANT[@]}"; do LINKED[$n]=${WANT[$n]}; done
    session_ports
}

# True once the device manager has linked every value's number (to no-port).
session_mapped() {
    local n i
    for ((i = 0; i < 300; i++)); do
        for ((n = 1; n <= 255; n++)); do [ -L "$WINEPREFIX/dosdevices/com$n" ] || break; done
        [ $n -gt 255 ] && return 0
        sleep 0.1
    done
    return 1
}

# Makes the Ports-class devices those of WANT and tells every window; true once the helper has.
session_ports() {
    SESSION_ASKED=$((SESSION_ASKED + 1))
    # A helper that has ended must not end the launcher with SIGPIPE.
    trap '' PIPE
    if ! printf 'ports%s\n' "$(session_names)" >&8 2>/dev/null; then
        trap - PIPE
        return 1
    fi
    trap - PIPE
    local i
    for ((i = 0; i < 1200; i++)); do
        # The helper's lines end in CR LF.
        grep -qE "^done $SESSION_ASKED"$'\r?$' "$DATA/portreg.out" 2>/dev/null && return 0
        grep -qE "^failed $SESSION_ASKED"$'\r?$' "$DATA/portreg.out" 2>/dev/null && return 1
        kill -0 "$SESSION_HELPER" 2>/dev/null || return 1
        sleep 0.05
    done
    return 1
}

# Follows the adapters after a change: a pulled one's number leads nowhere first and then leaves
# the Ports class; one that is back, or new, is linked first and then listed.
session_follow() {
    local n changed=
    session_want
    for n in "${!LINKED[@]}"; do
        if [ "${WANT[$n]:-}" != "${LINKED[$n]}" ]; then
            link_port "$n" "$NO_PORT"
            session_say "COM$n (${LINKED[$n]}) is gone"
            unset "LINKED[$n]"
            changed=1
        fi
    done
    for n in "${!WANT[@]}"; do
        if [ -z "${LINKED[$n]:-}" ]; then
            link_port "$n" "${WANT[$n]}"
            LINKED[$n]=${WANT[$n]}
            session_say "COM$n is ${WANT[$n]} (plugged in)"
            changed=1
        fi
    done
    [ -n "$changed" ] || return 0
    [ ${#FIXED[@]} -gt 0 ] || map_save
    session_ports || session_say "the ports could not be registered anew (see $QUARN_WINE_LOG)"
}

# The folders whose entries say that an adapter came or went: the adapters' own and those of the
# devices their links lead to.
session_watched() {
    local dev=${QUARN_DEVICES:-/dev} p d
    local -A seen=()
    for d in "$dev" "$dev/serial" "$dev/serial/by-id"; do [ -d "$d" ] && seen[$d]=1; done
    for p in "${LINKED[@]+"${LINKED[@]}"}"; do
        d=$(dirname "$(readlink -f "$p")")
        [ -d "$d" ] && seen[$d]=1
    done
    printf '%s\n' "${!seen[@]}" | sort
}

# session_end: the helper told to end, the server's end awaited (it writes the registry to disk)
# for a few seconds, and then forced.
session_end() {
    { exec 8>&-; } 2>/dev/null || true
    rm -f "$DATA/session"
    [ -n "${SESSION_HELPER:-}" ] && { timeout 5 tail --pid="$SESSION_HELPER" -f /dev/null 2>/dev/null || true; }
    if ! timeout 10 wineserver -w >/dev/null 2>&1; then
        wine_say "Wine's server did not end within 10 s of the program; ended by force"
        wine_stop
    fi
    rm -f "$DATA/portreg.in"
}

# A program of this prefix that has DEVICE open, as "NAME (pid N)", or nothing. Wine's server
# holds the device of every open port too: it is named only when no program is found.
device_holder() {
    local fd pid name server=
    while IFS= read -r fd; do
        pid=${fd#/proc/}
        pid=${pid%%/*}
        tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" || continue
        name=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | sed 's/ .*//; s/.*[\\/]//')
        case $name in
        wineserver*) server="a program of this prefix (Wine's server, pid $pid, holds it)" ;;
        *) printf '%s (pid %s)' "$name" "$pid"; return 0 ;;
        esac
    done < <(find /proc/[0-9]*/fd -maxdepth 1 -lname "$1" 2>/dev/null)
    printf '%s' "$server"
}
