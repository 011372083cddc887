/* gunzip_file.h: unpacks the gzip fixtures of the store's earlier formats
 * (store/tests/data) into a test's scratch directory. */
#ifndef LORVI_TESTS_GUNZIP_FILE_H
#define LORVI_TESTS_GUNZIP_FILE_H

#include <zlib.h>

#include <filesystem>
#include <fstream>

/* Unpacks a gzip file into target; false when it cannot be read. */
inline bool gunzip(const std::filesystem::path& source, const std::filesystem::path& target)
{
    gzFile in = gzopen(source.string().c_str(), "rb");
    if (in == nullptr)
        return false;
    std::ofstream out(target, std::ios::binary);
    char buffer[65536];
    int n;
    while ((n = gzread(in, buffer, sizeof buffer)) > 0)
        out.write(buffer, n);
    gzclose(in);
    return n == 0 && out.good();
}

#endif
