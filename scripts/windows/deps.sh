#!/usr/bin/env bash
# Builds what the Windows build of the helper needs and Debian does not ship
# for MinGW-w64: a static libcurl with Schannel, GoogleTest, cpp-httplib as one
# header for the test fixture, and a small
# ffmpeg.exe/ffprobe.exe (with libx264 and aac) for the tests under Wine. The
# sources come from Debian's own source packages, fetched with a private
# sources list so the machine's apt configuration stays as it is.
#
#   deps.sh CACHE   build into CACHE (skipped per library once it is there)
#
# Prints nothing but progress; CACHE/prefix is the install prefix afterwards.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cache=$(mkdir -p "$1" && cd "$1" && pwd)
prefix="$cache/prefix"
src="$cache/src"
host=x86_64-w64-mingw32
jobs=$(nproc)
mkdir -p "$prefix" "$src"

export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib
export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig"
unset PKG_CONFIG_PATH

# apt-get with a sources list of its own: the machine's binary sources, as
# source ("deb-src") entries, and state folders under the cache.
apt_private() {
    local dir="$cache/apt"
    if [ ! -f "$dir/ready" ]; then
        mkdir -p "$dir/sources.list.d" "$dir/lists/partial" "$dir/archives/partial"
        local file
        for file in /etc/apt/sources.list.d/*.sources; do
            [ -f "$file" ] || continue
            sed 's/^Types:.*/Types: deb-src/' "$file" >"$dir/sources.list.d/$(basename "$file")"
        done
        if [ -f /etc/apt/sources.list ]; then
            sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >"$dir/sources.list"
        else
            : >"$dir/sources.list"
        fi
    fi
    apt-get -qq \
        -o Dir::Etc::SourceList="$dir/sources.list" \
        -o Dir::Etc::SourceParts="$dir/sources.list.d" \
        -o Dir::State::Lists="$dir/lists" \
        -o Dir::Cache::Archives="$dir/archives" \
        -o Dir::Cache::pkgcache="" -o Dir::Cache::srcpkgcache="" \
        "$@"
}

# Unpacks Debian's source of `package` into $src/package once; prints its folder.
fetch_source() {
    local package=$1 folder="$src/$1"
    if [ ! -d "$folder" ]; then
        if [ ! -f "$cache/apt/ready" ]; then
            apt_private update
            touch "$cache/apt/ready"
        fi
        local tmp="$src/.fetch-$package"
        rm -rf "$tmp" && mkdir -p "$tmp"
        (cd "$tmp" && apt_private source "$package" >/dev/null 2>&1) ||
            (cd "$tmp" && apt_private source "$package")
        local unpacked
        unpacked=$(find "$tmp" -mindepth 1 -maxdepth 1 -type d | head -n 1)
        mv "$unpacked" "$folder"
        rm -rf "$tmp"
    fi
    echo "$folder"
}

build_curl() {
    [ -f "$prefix/lib/libcurl.a" ] && return 0
    echo "== curl (Schannel, static)"
    local dir
    dir=$(fetch_source curl)
    rm -rf "$dir/build-win" && mkdir "$dir/build-win"
    (cd "$dir/build-win" &&
        ../configure --host=$host --prefix="$prefix" --disable-shared --enable-static \
            --with-schannel --without-libpsl --without-zlib --without-brotli \
            --without-zstd --without-nghttp2 --without-libidn2 --without-librtmp \
            --without-libssh2 --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
            --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smtp \
            --disable-gopher --disable-mqtt --disable-smb --disable-manual --disable-docs \
            --enable-ipv6 >configure.log 2>&1 &&
        make -C lib -j"$jobs" >make.log 2>&1 &&
        make -C lib install >/dev/null && make -C include install >/dev/null &&
        make install-pkgconfigDATA >/dev/null)
}

build_googletest() {
    [ -f "$prefix/lib/libgtest.a" ] && return 0
    echo "== googletest"
    local build="$cache/build/googletest"
    rm -rf "$build"
    cmake -S /usr/src/googletest -B "$build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$here/../../cmake/mingw-w64-x86_64.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
        -Dgtest_disable_pthreads=OFF -DBUILD_GMOCK=ON >/dev/null
    cmake --build "$build" -j"$jobs" >/dev/null
    cmake --install "$build" >/dev/null
}

build_x264() {
    [ -f "$prefix/lib/libx264.a" ] && return 0
    echo "== x264 (static)"
    local dir
    dir=$(fetch_source x264)
    (cd "$dir" &&
        ./configure --host=$host --cross-prefix=$host- --prefix="$prefix" --enable-static \
            --disable-cli --disable-opencl --disable-avs --disable-swscale --disable-lavf \
            --disable-ffms --disable-gpac --disable-lsmash --enable-pic >configure.win.log 2>&1 &&
        make -j"$jobs" >make.win.log 2>&1 && make install >/dev/null && make distclean >/dev/null)
}

# Only what the helper and its tests ask of ffmpeg: stream copy and trims,
# libx264 + aac re-encodes with scaling, MP4/MOV/Matroska in and out, and the
# lavfi sources the tests make clips with.
build_ffmpeg() {
    [ -f "$prefix/bin/ffmpeg.exe" ] && [ -f "$prefix/bin/ffprobe.exe" ] && return 0
    echo "== ffmpeg.exe, ffprobe.exe (libx264, aac)"
    local dir
    dir=$(fetch_source ffmpeg)
    rm -rf "$dir/build-win" && mkdir "$dir/build-win"
    (cd "$dir/build-win" &&
        ../configure --prefix="$prefix" --target-os=mingw32 --arch=x86_64 \
            --cross-prefix=$host- --cc="$CC" --cxx="$CXX" --pkg-config=pkg-config \
            --pkg-config-flags=--static --enable-static --disable-shared --enable-gpl \
            --disable-autodetect --enable-w32threads --disable-doc --disable-network \
            --disable-debug --disable-everything --disable-ffplay --enable-ffmpeg \
            --enable-ffprobe --enable-libx264 --enable-encoder=libx264,aac \
            --enable-decoder=h264,aac,mp3,pcm_s16le,rawvideo,png \
            --enable-parser=h264,aac --enable-demuxer=mov,matroska,aac,h264,wav,image2 \
            --enable-muxer=mp4,mov,matroska,ipod,null,wav,image2 \
            --enable-protocol=file,pipe --enable-bsf=aac_adtstoasc,h264_mp4toannexb,extract_extradata \
            --enable-filter=scale,format,aresample,anull,null,trim,atrim,setpts,asetpts,aformat,testsrc,sine,anullsrc,color,pad,crop,fps \
            --enable-indev=lavfi --enable-swscale --enable-swresample \
            --extra-ldflags="-static" >configure.log 2>&1 &&
        make -j"$jobs" >make.log 2>&1 && make install >/dev/null)
}

# The header-only libraries of Debian's packages, linked one by one, so the
# cross build sees them and none of the Linux headers beside them.
link_headers() {
    mkdir -p "$prefix/headers"
    local name
    for name in nlohmann CLI boost spdlog fmt; do
        ln -sfn "/usr/include/$name" "$prefix/headers/$name"
    done
}

# cpp-httplib for the test fixture, as its upstream ships it: one header with
# the implementation inside. Debian's package installs the declarations of a
# split build, whose implementation is a Linux shared library.
build_httplib() {
    [ -f "$prefix/headers/httplib.h" ] && [ ! -L "$prefix/headers/httplib.h" ] && return 0
    echo "== cpp-httplib (one header)"
    local dir
    dir=$(fetch_source cpp-httplib)
    rm -f "$prefix/headers/httplib.h"
    cp "$dir/httplib.h" "$prefix/headers/httplib.h"
}

link_headers
build_httplib
build_curl
build_googletest
build_x264
build_ffmpeg
echo "Windows dependencies ready in $prefix"
