#!/bin/sh
# Reads the export and import tables of every shipped module file and fails
# on any export beyond the entry point, any missing or extra host import, and
# any import from a library other than the host's and the system's own.
# Usage: check_binary_tables.sh DIST_DIR
set -eu
dist=$1
failures=0

MEX="mexErrMsgTxt mexPrintf"
MX_TAMSELL="mxCreateDoubleMatrix_730 mxGetClassID mxGetData mxGetInf mxGetM mxGetN mxGetNaN mxGetPr mxIsSparse"
MX_BREVANE5="mxCreateDoubleMatrix_700 mxGetClassID mxGetM mxGetN mxGetPr mxIsSparse"
MX_BREVANE="mxCreateDoubleMatrix mxGetClassID mxGetM mxGetN mxGetPr mxIsSparse"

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

check_pe() { # check_pe OBJDUMP FORMAT FILE ENTRY MX_NAMES
    objdump=$1 format=$2 file=$3 entry=$4 mx=$5
    [ -f "$file" ] || { fail "missing"; return; }
    "$objdump" -f "$file" | grep -q "file format $format" || fail "not of format $format"
    tables=$(tables_pe "$objdump" "$file")
    same "exports" "$entry" "$(echo "$tables" | awk '$1 == "export" { print $2 }')"
    same "libmx.dll imports" "$mx" "$(echo "$tables" | awk '$2 == "libmx.dll" { print $3 }')"
    same "libmex.dll imports" "$MEX" "$(echo "$tables" | awk '$2 == "libmex.dll" { print $3 }')"
    for dll in $(echo "$tables" | awk '$1 == "import" { print $2 }' | sort -u); do
        case $dll in
        libmx.dll | libmex.dll | kernel32.dll | msvcrt.dll) ;;
        *) fail "imports from $dll" ;;
        esac
    done
}

# Linux: defined dynamic symbols are exports; undefined ones are host
# operations (unversioned, named mx/mex) or come versioned from the C library.
check_elf() { # check_elf FILE MX_NAMES
    file=$1 mx=$2
    [ -f "$file" ] || { fail "missing"; return; }
    readelf -h "$file" | grep -q "Machine:.*X86-64" || fail "not an x86-64 file"
    symbols=$(readelf --dyn-syms -W "$file" | awk 'NR > 3 && $8 != "" { print $5, $7, $8 }')
    same "exports" "mexFunction" "$(echo "$symbols" | awk '$2 != "UND" && $1 != "LOCAL" { print $3 }')"
    same "host imports" "$mx $MEX" "$(echo "$symbols" | awk '$2 == "UND" && $3 ~ /^(mx|mex)[A-Z]/ { print $3 }')"
    others=$(echo "$symbols" | awk '$2 == "UND" && $3 !~ /^(mx|mex)[A-Z]/ && $3 !~ /@GLIBC_/ && $1 != "WEAK" { print $3 }')
    [ -z "$others" ] || fail "imports from outside the C library: $others"
    needed=$(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    for library in $needed; do
        case $library in
        libmx.so | libmex.so | libc.so.6 | libm.so.6 | ld-linux-x86-64.so.2) ;;
        *) fail "needs $library" ;;
        esac
    done
    for library in libmx.so libmex.so; do
        echo "$needed" | grep -qx "$library" || fail "does not name $library"
    done
}

W64=x86_64-w64-mingw32-objdump
W32=i686-w64-mingw32-objdump
check_pe $W64 pei-x86-64 "$dist/win64/tamsellConn.mexw64" mexFunction "$MX_TAMSELL"
check_pe $W64 pei-x86-64 "$dist/win64/brevane5.mexw64" mexFunction "$MX_BREVANE5"
check_pe $W32 pei-i386 "$dist/win32/brevane.mexw32" _mexFunction "$MX_BREVANE"
check_elf "$dist/glnxa64/tamsellConn.mexa64" "$MX_TAMSELL"
check_elf "$dist/glnxa64/brevane5.mexa64" "$MX_BREVANE5"

if [ "$failures" -ne 0 ]; then
    echo "$failures failures"
    exit 1
fi
echo "binary tables: all files as expected"
