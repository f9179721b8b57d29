# Sourced by the launchers (quarn, quarn-read) and by the rig: the work on a Wine prefix that they
# share. The caller exports WINEPREFIX and sets QUARN_WINE_LOG, the file every Wine command writes
# to; everything Wine prints goes there, never to a pipe: the first Wine command in a prefix starts
# services that inherit its output handles, and a pipe reader would then wait for them forever.
# Descriptors 7 to 9 are the callers' own (a lock, the rig's) and are closed for Wine. What goes
# wrong is said with wine_say, which a caller may define anew.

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

# ---- The launchers' session (the rest is quarn_session.py's) ----
#
# Wine's device manager links dosdevices/comN when the prefix's server starts, from the values of
# HKLM\Software\Wine\Ports and every number left free to one of the machine's own /dev/ttyS*.
# So every value COM1..COM255 names the folder no-port, which no open gets through, and the
# session links the adapters that are there, and only while they are there.

# The values for every number, once per prefix, and the desktop for this display; both take effect
# when the server next starts.
session_prepare() {
    if [ ! -e "$WINEPREFIX/.quarn-ports" ]; then
        mkdir -p "$WINEPREFIX/no-port" || return 1
        local n reg=$WINEPREFIX/.quarn-ports.reg
        {
            printf 'REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\r\n'
            for n in $(seq 255); do printf '"COM%d"="../no-port"\r\n' "$n"; done
        } >"$reg" || return 1
        wine_quiet reg delete 'HKLM\Software\Wine\Ports' /f || true
        wine_tries reg import 'Z:'"${reg//\//\\}" || return 1
        rm -f "$reg"
        touch "$WINEPREFIX/.quarn-ports"
    fi
    wine_set_desktop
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
