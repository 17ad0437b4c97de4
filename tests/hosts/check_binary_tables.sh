#!/bin/sh
# Reads the export and import tables of every shipped module file and fails
# on any export beyond the entry point, any missing or extra host import, and
# any import from a library other than the host's and the system's own.
# Linux files must load with glibc 2.28 (RHEL 8, Debian 10, Ubuntu 20.04)
# and GCC 8's unwinder, and carry no library path; the engine's threads bind
# to the versions that glibc 2.28 has (in its libpthread.so.0, which the
# engine names). Windows files, the engine's threads included, import only
# from the host and the system's own DLLs; they must move
# 256- and 512-bit vectors with unaligned instructions only, since their
# stack slots are 16-byte aligned; the 64-bit ones must hold AVX code.
# Usage: check_binary_tables.sh DIST_DIR
#        check_binary_tables.sh --linux-loading FILE   (those rules alone)
#        check_binary_tables.sh --windows-moves FILE
set -eu
failures=0

# The newest symbol versions a Linux file may import.
GLIBC_FLOOR=2.28
GCC_FLOOR=7.0.0

MEX="mexErrMsgTxt mexPrintf"
MEX_ENGINE="mexErrMsgIdAndTxt"
MX_TAMSELL="mxCreateDoubleMatrix_730 mxGetClassID mxGetData mxGetInf mxGetM mxGetN mxGetNaN mxGetPr mxIsSparse"
MX_BREVANE5="mxCreateDoubleMatrix_700 mxGetClassID mxGetM mxGetN mxGetPr mxIsSparse"
MX_BREVANE="mxCreateDoubleMatrix mxGetClassID mxGetM mxGetN mxGetPr mxIsSparse"
MX_ENGINE="mxGetClassID mxGetData mxGetInf mxGetM mxGetN mxGetPr mxIsSparse"
MX_ENGINE64="$MX_ENGINE mxCreateDoubleMatrix_730 mxCreateNumericMatrix_730 mxGetString_730"
MX_ENGINE32="$MX_ENGINE mxCreateDoubleMatrix mxCreateNumericMatrix mxGetString"

newer() { # newer VERSION FLOOR: VERSION comes after FLOOR
    [ "$1" != "$2" ] && [ "$(printf '%s\n%s\n' "$1" "$2" | sort -V | tail -n 1)" = "$1" ]
}

fail() {
    echo "FAIL $file: $*"
    failures=$((failures + 1))
}

words() { printf '%s\n' "$@" | sort -u | tr '\n' ' '; }

same() { # same WHAT EXPECTED ACTUAL
    [ "$(words $2)" = "$(words $3)" ] || fail "$1 are [$(words $3)], expected [$(words $2)]"
}

# Windows: objdump -p gives "DLL Name:" blocks of imported names and the
# name pointer table of the exports.
tables_pe() {
    "$1" -p "$2" | awk '
        /^The Import Tables/ { section = "import" }
        /^The Export Tables/ { section = "export" }
        /^The Function Table|^PE File Base Relocations/ { section = "" }
        section == "import" && /DLL Name:/ { dll = tolower($3); next }
        section == "import" && dll != "" && /^\t[0-9a-f]+\t +[0-9]+ +[^ ]+$/ { print "import", dll, $3 }
        section == "import" && /^$/ { dll = "" }
        /\[Ordinal\/Name Pointer\] Table/ { names = 1; next }
        names && /^\t\[ *[0-9]+\] / { print "export", $3; next }
        names && /^$/ { names = 0 }'
}

# Aligned (vmovaps, vmovapd, vmovdqa*) and non-temporal (vmovnt*) moves of
# ymm or zmm registers: each faults on an address that is not a multiple of
# the vector's size.
check_pe_moves() { # check_pe_moves OBJDUMP FILE
    moves=$("$1" -d --no-show-raw-insn "$2" |
        grep -E '[[:space:]]vmov(ap[sd]|dqa(32|64)?|nt[a-z]*)[[:space:]].*%[yz]mm' || true)
    [ -z "$moves" ] || fail "aligned or non-temporal 256/512-bit moves: $(echo "$moves" | head -n 3)"
}

check_pe() { # check_pe OBJDUMP FORMAT FILE ENTRY MX_NAMES [MEX_NAMES]
    objdump=$1 format=$2 file=$3 entry=$4 mx=$5 mex=${6:-$MEX}
    [ -f "$file" ] || { fail "missing"; return; }
    "$objdump" -f "$file" | grep -q "file format $format" || fail "not of format $format"
    tables=$(tables_pe "$objdump" "$file")
    same "exports" "$entry" "$(echo "$tables" | awk '$1 == "export" { print $2 }')"
    same "libmx.dll imports" "$mx" "$(echo "$tables" | awk '$2 == "libmx.dll" { print $3 }')"
    same "libmex.dll imports" "$mex" "$(echo "$tables" | awk '$2 == "libmex.dll" { print $3 }')"
    for dll in $(echo "$tables" | awk '$1 == "import" { print $2 }' | sort -u); do
        case $dll in
        libmx.dll | libmex.dll | kernel32.dll | msvcrt.dll) ;;
        *) fail "imports from $dll" ;;
        esac
    done
    check_pe_moves "$objdump" "$file"
}

# What lets a Linux file load on an older system: the libraries it needs,
# the symbol versions it asks of them, no library path of this machine.
check_elf_loading() { # check_elf_loading FILE
    file=$1
    needed=$(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    for library in $needed; do
        case $library in
        libmx.so | libmex.so | libc.so.6 | libm.so.6 | libgcc_s.so.1 | ld-linux-x86-64.so.2 | libpthread.so.0) ;;
        *) fail "needs $library" ;;
        esac
    done
    paths=$(readelf -d "$file" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\1 \2/p')
    [ -z "$paths" ] || fail "has a library path: $paths"
    # The version needs: "File: LIBRARY" lines, then that library's "Name: VERSION".
    versions=$(readelf -V -W "$file" | awk '
        /^Version needs section/ { section = 1; next }
        /^Version (symbols|definition) section/ { section = 0 }
        section && /File:/ { for (i = 1; i < NF; ++i) if ($i == "File:") library = $(i + 1) }
        section && /Name:/ { for (i = 1; i < NF; ++i) if ($i == "Name:") print library, $(i + 1) }')
    newest=""
    for entry in $(echo "$versions" | tr ' ' ':'); do
        library=${entry%%:*} version=${entry#*:}
        case $version in
        GLIBC_*) floor=$GLIBC_FLOOR number=${version#GLIBC_} ;;
        GCC_*) floor=$GCC_FLOOR number=${version#GCC_} ;;
        *) floor="" number="" ;;
        esac
        if [ -z "$floor" ] || newer "$number" "$floor"; then
            newest="$newest $version($library)"
        fi
    done
    [ -z "$newest" ] || fail "imports versions newer than GLIBC_$GLIBC_FLOOR/GCC_$GCC_FLOOR: $newest"
}

# Linux: defined dynamic symbols are exports; undefined ones are host
# operations (unversioned, named mx/mex) or come versioned from the C
# library or the unwinder.
check_elf() { # check_elf FILE MX_NAMES [MEX_NAMES]
    file=$1 mx=$2 mex=${3:-$MEX}
    [ -f "$file" ] || { fail "missing"; return; }
    readelf -h "$file" | grep -q "Machine:.*X86-64" || fail "not an x86-64 file"
    symbols=$(readelf --dyn-syms -W "$file" | awk 'NR > 3 && $8 != "" { print $5, $7, $8 }')
    same "exports" "mexFunction" "$(echo "$symbols" | awk '$2 != "UND" && $1 != "LOCAL" { print $3 }')"
    same "host imports" "$mx $mex" "$(echo "$symbols" | awk '$2 == "UND" && $3 ~ /^(mx|mex)[A-Z]/ { print $3 }')"
    others=$(echo "$symbols" | awk '$2 == "UND" && $3 !~ /^(mx|mex)[A-Z]/ && $3 !~ /@(GLIBC|GCC)_/ && $1 != "WEAK" { print $3 }')
    [ -z "$others" ] || fail "imports from outside the system libraries: $others"
    check_elf_loading "$file"
    for library in libmx.so libmex.so; do
        readelf -d "$file" | grep -q "(NEEDED).*\[$library\]" || fail "does not name $library"
    done
}

case $1 in
--linux-loading)
    file=$2
    check_elf_loading "$file"
    exit $((failures != 0))
    ;;
--windows-moves)
    file=$2
    check_pe_moves x86_64-w64-mingw32-objdump "$file"
    exit $((failures != 0))
    ;;
esac
dist=$1

W64=x86_64-w64-mingw32-objdump
W32=i686-w64-mingw32-objdump
check_pe $W64 pei-x86-64 "$dist/win64/tamsellConn.mexw64" mexFunction "$MX_TAMSELL"
check_pe $W64 pei-x86-64 "$dist/win64/brevane5.mexw64" mexFunction "$MX_BREVANE5"
check_pe $W64 pei-x86-64 "$dist/win64/mexdist_engine.mexw64" mexFunction "$MX_ENGINE64" "$MEX_ENGINE"
for file in "$dist/win64/tamsellConn.mexw64" "$dist/win64/brevane5.mexw64" "$dist/win64/mexdist_engine.mexw64"; do
    [ ! -f "$file" ] || $W64 -d --no-show-raw-insn "$file" | grep -q '%ymm' || fail "holds no AVX code"
done
check_pe $W32 pei-i386 "$dist/win32/brevane.mexw32" _mexFunction "$MX_BREVANE"
check_pe $W32 pei-i386 "$dist/win32/mexdist_engine.mexw32" _mexFunction "$MX_ENGINE32" "$MEX_ENGINE"
check_elf "$dist/glnxa64/tamsellConn.mexa64" "$MX_TAMSELL"
check_elf "$dist/glnxa64/brevane5.mexa64" "$MX_BREVANE5"
check_elf "$dist/glnxa64/mexdist_engine.mexa64" "$MX_ENGINE64" "$MEX_ENGINE"

if [ "$failures" -ne 0 ]; then
    echo "$failures failures"
    exit 1
fi
echo "binary tables: all files as expected"
