/* segment_format.cc: the small encodings of segment records: varints, the
 * big-endian segment number that prefixes every key, and the meta record. */
#include "segment/segment.h"

#include <cstring>

// Turns the numbers of segment records into bytes and back. Varints put the low seven bits first
// and flag each byte that has a successor; segment numbers go most significant byte first, so that
// comparing keys bytewise orders them by number. The meta record has fixed offsets, which its
// encoder and decoder must share, behind a version that is checked before the rest is read.
void segment_put_varint(std::string* out, guint64 value)
{
    while (value >= 0x80) {
        // 300 is written as 0xAC 0x02: its low seven bits with the flag, then 300 >> 7 = 2.
        out->push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out->push_back(static_cast<char>(value));
}

bool segment_get_varint(const unsigned char** at, const unsigned char* end, guint64* value)
{
    guint64 result = 0;
    // The shift bound ends the loop after ten bytes. On false *value is untouched, but *at may
    // have moved.
    for (int shift = 0; shift < 64 && *at < end; shift += 7) {
        const unsigned char byte = *(*at)++;
        result |= static_cast<guint64>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) {
            *value = result;
            return true;
        }
    }
    return false;
}

void segment_prefix(guint32 number, unsigned char out[4])
{
    out[0] = static_cast<unsigned char>(number >> 24);
    out[1] = static_cast<unsigned char>(number >> 16);
    out[2] = static_cast<unsigned char>(number >> 8);
    out[3] = static_cast<unsigned char>(number);
}

guint32 segment_number(const void* key)
{
    const unsigned char* k = static_cast<const unsigned char*>(key);
    return (guint32(k[0]) << 24) | (guint32(k[1]) << 16) | (guint32(k[2]) << 8) | guint32(k[3]);
}

/* The numbers are in host order, as stores have always filed them. */
void segment_meta_encode(const SegmentMeta& m, unsigned char out[kSegmentMetaBytes])
{
    std::memcpy(out, &kSegmentVersion, 4);
    std::memcpy(out + 4, &m.level, 4);
    std::memcpy(out + 8, &m.postings, 8);
    std::memcpy(out + 16, &m.first_id, 8);
    std::memcpy(out + 24, &m.last_id, 8);
    std::memcpy(out + 32, &m.dead, 8);
}

bool segment_meta_decode(guint32 number, const unsigned char in[kSegmentMetaBytes], SegmentMeta* m)
{
    guint32 version = 0;
    std::memcpy(&version, in, 4);
    if (version != kSegmentVersion)
        return false;
    // The number comes from the caller, since the encoder does not write it into the record.
    SegmentMeta decoded{number, 0, 0, 0, 0, 0};
    std::memcpy(&decoded.level, in + 4, 4);
    std::memcpy(&decoded.postings, in + 8, 8);
    std::memcpy(&decoded.first_id, in + 16, 8);
    std::memcpy(&decoded.last_id, in + 24, 8);
    std::memcpy(&decoded.dead, in + 32, 8);
    *m = decoded;
    return true;
}
