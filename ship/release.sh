#!/bin/sh
# Writes the release archives into OUT_DIR, named by the VERSION file:
#   mexdist-VERSION-win64.zip, -win32.zip, -glnxa64.tar.gz   MATLAB files
#   mexdist-VERSION.tar.gz                                   Octave package
# Each MATLAB archive holds the folder mexdist, so that help mexdist shows
# its Contents.m: that platform's module files from DIST_DIR, their help
# files, the helpers (every other .m file of matlab/ but the build script), a
# README, the LICENSE and SHA256SUMS; the Octave package holds the sources,
# built by pkg install. SHA256SUMS in OUT_DIR covers the archives.
# With --package, only the Octave package (and its SHA256SUMS): it needs no
# built file, so no compiler either.
# Usage: release.sh DIST_DIR OUT_DIR
#        release.sh --package OUT_DIR
set -eu
if [ "$1" = --package ]; then
    platforms="" out=$2
else
    platforms="win64 win32 glnxa64" dist=$1 out=$2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
here=$root/ship
version=$(cat "$root/VERSION")
manifest() { sh "$root/tools/modules.sh" "$root/MODULES" "$@"; }
manifest check
modules=$(manifest list)
octave_modules=$(echo $(manifest list octave))
# Every archive member gets the time of the last commit (or of VERSION).
stamp=$(git -C "$root" log -1 --format=%ct 2>/dev/null || stat -c %Y "$root/VERSION")
date=$(date -u -d "@$stamp" +%Y-%m-%d)
when=$(date -u -d "@$stamp" '+%Y-%m-%d %H:%M:%S UTC')

is_module() {
    for module in $modules; do
        [ "$1" = "$module" ] && return 0
    done
    return 1
}

# The helpers: every .m of matlab/ that is neither a module's help file, the
# list of functions (Contents.m) nor the build script of the source tree.
helpers=""
for file in "$root"/matlab/*.m; do
    name=$(basename "$file" .m)
    is_module "$name" || [ "$name" = Contents ] || [ "$name" = mexdist_build ] ||
        helpers="$helpers $name"
done

fill() { # fill FILE: the version and the date in place of their markers
    sed -e "s/@VERSION@/$version/g" -e "s/@DATE@/$date/g" "$1"
}

archive() { # archive FORMAT BASE FOLDER NAME: FOLDER of BASE into NAME.zip or NAME.tar.gz
    (
        cd "$2"
        find "$3" -exec touch -h -d "@$stamp" {} +
        case $1 in
        zip) find "$3" -type f | LC_ALL=C sort | cmake -E tar cf "$out/$4.zip" --format=zip \
            --mtime="$when" --files-from=/dev/stdin ;;
        tgz) tar --sort=name --mtime="@$stamp" --owner=0 --group=0 --numeric-owner -cf - "$3" |
            gzip -n -9 >"$out/$4.tar.gz" ;;
        esac
    )
}

rm -rf "$out"
mkdir -p "$out"
out=$(cd "$out" && pwd)
staging=$(mktemp -d)
trap 'rm -rf "$staging"' EXIT

for platform in $platforms; do
    name=mexdist-$version-$platform
    folder=$staging/$platform/mexdist
    mkdir -p "$folder"
    distortion=brevane5
    case $platform in
    win64)
        host="MATLAB on 64-bit Windows" format=zip place='C:\Users\me\mexdist'
        notes="Nothing else has to be installed: the C++ and GCC runtimes are linked
into the files, which import only from MATLAB's libmx.dll and libmex.dll and
from Windows' own kernel32.dll and msvcrt.dll. The AVX paths are chosen at
run time where the processor has them." ;;
    win32)
        host="MATLAB on 32-bit Windows" format=zip place='C:\Users\me\mexdist' distortion=brevane
        notes="brevane's entry point is _mexFunction, and it sums on the x87 unit, so its
distances can differ from those of the 64-bit brevane5 in the last bits.
Nothing else has to be installed: the runtimes are linked into the file." ;;
    glnxa64)
        host="MATLAB on 64-bit Linux" format=tgz place='/home/me/mexdist'
        notes="The files need glibc 2.28 or later (RHEL 8, Debian 10, Ubuntu 20.04 and
any later system) and the system's libgcc_s.so.1, which every Linux has;
the C++ runtime is linked in, so the one that MATLAB ships does not matter." ;;
    esac
    files=""
    for binary in "$dist/$platform"/*.mex*; do
        module=$(basename "$binary")
        module=${module%.*}
        cp "$binary" "$folder/"
        fill "$root/matlab/$module.m" >"$folder/$module.m"
        files="$files $(basename "$binary") $module.m"
    done
    for helper in $helpers; do
        cp "$root/matlab/$helper.m" "$folder/"
        files="$files $helper.m"
    done
    fill "$root/matlab/Contents.m" >"$folder/Contents.m"
    files="$files Contents.m"
    cp "$root/LICENSE" "$folder/"
    list=$(printf '  %s\n' $files README.txt LICENSE SHA256SUMS)
    fill "$here/README-matlab.txt" | awk -v files="$list" -v notes="$notes" -v host="$host" \
        -v folder="$place" -v distortion="$distortion" '
        { gsub(/@HOST@/, host); gsub(/@DISTORTION@/, distortion); gsub(/@FOLDER@/, folder)
          gsub(/\\/, "\\\\", files) }
        /^@FILES@$/ { print files; next }
        /^@NOTES@$/ { print notes; next }
        { print }' >"$folder/README.txt"
    (cd "$folder" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort |
        xargs sha256sum >SHA256SUMS)
    archive $format "$staging/$platform" mexdist "$name"
done

# The Octave package: pkg install builds src/ (the modules of the manifest
# from its folders) and copies the modules into the package's folder for
# this machine, inst/ goes as it is. Its folder is named by the version, so
# Contents.m goes into inst/mexdist/, which PKG_ADD puts on the path.
name=mexdist-$version
folder=$staging/$name
mkdir -p "$folder/inst" "$folder/src/host"
fill "$here/octave/DESCRIPTION" >"$folder/DESCRIPTION"
cp "$root/LICENSE" "$folder/COPYING"
{
    echo "mexdist >> Rho-path distances and image distortion distances"
    echo "Modules"
    echo " $octave_modules"
    echo "Helpers"
    echo "$helpers"
} >"$folder/INDEX"
for module in $octave_modules; do
    fill "$root/matlab/$module.m" >"$folder/inst/$module.m"
done
for helper in $helpers; do
    cp "$root/matlab/$helper.m" "$folder/inst/"
done
mkdir "$folder/inst/mexdist"
fill "$root/matlab/Contents.m" >"$folder/inst/mexdist/Contents.m"
cp "$here/octave/PKG_ADD" "$here/octave/PKG_DEL" "$folder/inst/"
cp "$here/octave/Makefile" "$folder/src/"
cp "$root/MODULES" "$root/tools/modules.sh" "$folder/src/"
cp "$root/host/mex_api.h" "$folder/src/host/"
for part in $(manifest folders); do
    mkdir -p "$folder/src/$part"
    for file in "$root/$part"*.cpp "$root/$part"*.h; do
        [ ! -f "$file" ] || cp "$file" "$folder/src/$part"
    done
done
archive tgz "$staging" "$name" "$name"

(cd "$out" && sha256sum mexdist-* >SHA256SUMS)
ls -l "$out"
