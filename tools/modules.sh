#!/bin/sh
# Reads the module manifest (MODULES) for the shell and make builds; paths
# are relative to the manifest's folder. Plain POSIX sh, as it also runs
# where the Octave package is installed.
#   modules.sh MANIFEST list [PLATFORM]   the modules (built on PLATFORM)
#   modules.sh MANIFEST get MODULE KEY    the values of one field
#   modules.sh MANIFEST files MODULE      its gateway, then its core files
#   modules.sh MANIFEST folders           every folder a module draws on
#   modules.sh MANIFEST check             fails, saying why, where a file of
#                                         those folders defines mexFunction
#                                         but is no module's gateway
set -eu
manifest=$1 command=$2
shift 2
root=$(dirname "$manifest")

# Prints the values of every line whose module and key match (an empty
# pattern matches any); each value on a line of its own, unexpanded.
values() (
    set -f
    while read -r module key rest; do
        case $module in '' | '#'*) continue ;; esac
        [ -z "$1" ] || [ "$module" = "$1" ] || continue
        [ -z "$2" ] || [ "$key" = "$2" ] || continue
        for value in $rest; do echo "$value"; done
    done <"$manifest"
)

# The module names in the order they first appear.
modules() {
    seen=" "
    while read -r module key rest; do
        case $module in '' | '#'*) continue ;; esac
        case $seen in *" $module "*) continue ;; esac
        seen="$seen$module "
        echo "$module"
    done <"$manifest"
}

gateways() { values "" gateway | sort -u; }

folders() {
    {
        for gateway in $(gateways); do echo "$(dirname "$gateway")/"; done
        values "" sources
    } | sort -u
}

is_gateway() {
    for gateway in $(gateways); do
        [ "$1" = "$gateway" ] && return 0
    done
    return 1
}

case $command in
list)
    for module in $(modules); do
        [ $# -eq 0 ] || values "$module" platforms | grep -qx "$1" || continue
        echo "$module"
    done
    ;;
get) values "$1" "$2" ;;
files)
    values "$1" gateway
    for folder in $(values "$1" sources); do
        for file in "$root/$folder"*.cpp; do
            [ -f "$file" ] || continue
            file=$folder$(basename "$file")
            is_gateway "$file" || echo "$file"
        done
    done
    ;;
folders) folders ;;
check)
    status=0
    for folder in $(folders); do
        for file in "$root/$folder"*.cpp; do
            [ -f "$file" ] || continue
            name=$folder$(basename "$file")
            if grep -Eq 'void[[:space:]]+mexFunction[[:space:]]*\(' "$file" && ! is_gateway "$name"; then
                echo "$name defines mexFunction but is no module's gateway in $manifest:" \
                    "name it there (CONTRIBUTING.md) or move it out of $folder" >&2
                status=1
            fi
        done
    done
    exit $status
    ;;
*)
    echo "modules.sh: unknown command $command" >&2
    exit 2
    ;;
esac
