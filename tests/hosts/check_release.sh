#!/bin/sh
# Unpacks the MATLAB archives of a release and fails unless each holds the
# folder mexdist with its platform's module files as built, their help files
# and Contents.m with the version, every helper of matlab/, the README, the
# LICENSE and a SHA256SUMS that checks.
# Usage: check_release.sh RELEASE_DIR DIST_DIR SOURCE_DIR
set -eu
release=$(cd "$1" && pwd) dist=$(cd "$2" && pwd) source=$(cd "$3" && pwd)
version=$(cat "$source/VERSION")
modules=$(echo $(sh "$source/tools/modules.sh" "$source/MODULES" list))
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL $archive: $*"
    failures=$((failures + 1))
}

for platform in win64 win32 glnxa64; do
    case $platform in
    glnxa64) archive=$release/mexdist-$version-$platform.tar.gz ;;
    *) archive=$release/mexdist-$version-$platform.zip ;;
    esac
    [ -f "$archive" ] || { fail "missing"; continue; }
    mkdir -p "$work/$platform"
    (cd "$work/$platform" && cmake -E tar xf "$archive")
    folder=$work/$platform/mexdist
    [ -d "$folder" ] || { fail "holds no folder mexdist"; continue; }
    grep -q "Version $version" "$folder/Contents.m" || fail "Contents.m does not show version $version"
    (cd "$folder" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not check"
    for file in README.txt LICENSE; do
        [ -s "$folder/$file" ] || fail "lacks $file"
    done
    for binary in "$dist/$platform"/*.mex*; do
        module=$(basename "$binary")
        module=${module%.*}
        cmp -s "$binary" "$folder/$(basename "$binary")" || fail "$(basename "$binary") is not the built file"
        grep -q "mexdist $version" "$folder/$module.m" || fail "$module.m does not show version $version"
    done
    for file in "$source"/matlab/*.m; do
        name=$(basename "$file" .m)
        case " Contents mexdist_build $modules " in
        *" $name "*) ;;
        *) cmp -s "$file" "$folder/$name.m" || fail "lacks the helper $name.m" ;;
        esac
    done
    if grep -lq "@[A-Z]\+@" "$folder"/*.m "$folder/README.txt"; then fail "a marker was left unfilled"; fi
done
(cd "$release" && sha256sum --quiet -c SHA256SUMS) || { archive=$release; fail "SHA256SUMS does not check"; }

if [ "$failures" -ne 0 ]; then
    echo "$failures failures"
    exit 1
fi
echo "release: every archive as expected"
