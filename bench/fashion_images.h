// Fashion-MNIST images for the benches, as Debian's dataset-fashion-mnist
// installs them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// The first count images of 28 x 28 of an idx file (gzip), column-major, one
// image after another; the bench ends with a message if they cannot be read.
inline std::vector<std::uint8_t> readFashionImages(const char* file, std::uint32_t count) {
    const std::string command = std::string("gzip -dc /usr/share/datasets/fashion-mnist/") + file;
    FILE* in = popen(command.c_str(), "r");
    std::vector<unsigned char> bytes(16 + std::size_t(count) * 784);
    const std::size_t got = in != nullptr ? std::fread(bytes.data(), 1, bytes.size(), in) : 0;
    if (in != nullptr)
        pclose(in);
    if (got != bytes.size()) {
        std::fprintf(stderr, "cannot read %s\n", file);
        std::exit(1);
    }
    std::vector<std::uint8_t> images(std::size_t(count) * 784);
    for (std::size_t t = 0; t < count; ++t)
        for (std::size_t r = 0; r < 28; ++r)
            for (std::size_t c = 0; c < 28; ++c) // row-major in the file
                images[r + 28 * c + 784 * t] = bytes[16 + 784 * t + 28 * r + c];
    return images;
}
