/* fst_engine.h: a small read-only finite-state transducer lookup engine. It loads
 * a transducer in the library's own file format (see fst_engine.cc), or views a
 * prepared image of one in place, and applies it upward: surface word in, every
 * analysis out. Only lemmatizer.cc (and the build's image embedder) calls it.
 *
 * The engine keeps its working state in process-wide variables (prepared
 * input, result count, continue flag, current output path). None of these
 * functions may run concurrently with another one; the caller serialises them
 * with one lock. Characters are 16 bits wide; a byte
 * of a word stands for the character with that value, and result text carries
 * the low 8 bits of each character. */
#ifndef LORVI_FST_ENGINE_H
#define LORVI_FST_ENGINE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

/* A loaded transducer; owned by whoever fst_load returned it to. */
typedef struct FstNet FstNet;
/* A word split into input symbols by fst_prepare_input (engine-owned). */
typedef struct FstInput FstInput;
/* The output path of the analysis being delivered (engine-owned, valid only
 * during the result callback). */
typedef struct FstPath FstPath;

/* Called once per analysis during fst_apply_up, on the calling thread. */
typedef void (*FstResultCallback)(const FstPath* path);

enum {
    FST_OPTION_TRAVERSAL = 1,     /* only 0, the default depth-first traversal */
    FST_OPTION_LOAD_PROGRESS = 2, /* 0: silent load; 1: one summary line on stderr */
};

/* Longest output path (in symbols, epsilons included) that an analysis may
 * have; longer paths are not followed. Bounds the callback's text buffer. */
#define FST_MAX_OUTPUT_PATH 1024

/* Sets up the engine's process-wide state. Idempotent; must run before fst_load. */
void fst_initialise(void);

/* Sets an option. Returns 0, or -1 for an unknown option or value. */
int fst_set_option(int option, int value);

/* Reads one transducer from file, which must be positioned at the start of the
 * transducer file (the format below, or a prepared image). Takes ownership of
 * file and closes it on every path. Returns a new transducer, or null when the
 * engine is not initialised or the file holds no valid transducer (truncated,
 * corrupt, wrong format). Release with fst_free. */
FstNet* fst_load(FILE* file);

/* Views the prepared image (see fst_write_image) of length bytes at image in
 * place, without copying it: image must be 16-byte aligned and stay unchanged
 * for as long as the transducer lives. The image is checked whole first
 * (header, section sizes and every reference a lookup follows). Returns a new
 * transducer, or null when the engine is not initialised or the image is
 * damaged or was made for another byte order or structure layout. Release
 * with fst_free; that leaves the image alone. fst_load reads prepared images
 * from files as well. */
FstNet* fst_map_image(const unsigned char* image, size_t length);

/* Replaces image with the prepared image of net: the transducer as lookups
 * read it, for fst_map_image on a machine of the same kind. False when memory
 * runs out (image is then empty). */
bool fst_write_image(const FstNet* net, std::vector<unsigned char>& image);

/* Releases a transducer; null does nothing. */
void fst_free(FstNet* net);

/* While the flag is 1, fst_apply_up delivers analyses; a callback may clear it
 * to stop the enumeration early. */
void fst_set_continue(int flag);

/* Splits the zero-terminated word into net's input symbols, longest symbol
 * name first at each position. The result stays valid until the next call. A
 * word with a byte no input symbol matches gets an input with no analyses. */
const FstInput* fst_prepare_input(const FstNet* net, const char* word);

/* Enumerates every analysis of input in net and calls callback once per
 * analysis, in ascending order of path weight and then of the bytes of the
 * analysis text, while the continue flag is 1. A walk that would follow more
 * than 2^18 arcs or collect more than 2^22 output symbols stops there and
 * delivers what it found. Returns the result count, which starts at 0 and which
 * each callback advances with fst_count_result. */
int fst_apply_up(const FstInput* input, const FstNet* net, FstResultCallback callback);

/* The same as fst_apply_up, but only for the analyses whose path weighs at
 * most max_weight: the walk leaves a path as soon as it weighs more, which is
 * sound only on nets without negative weights. */
int fst_apply_up_within(const FstInput* input, const FstNet* net, float max_weight, FstResultCallback callback);

/* 1 when net has a symbol named fst_guess_tag (below): a compiled Basque
 * transducer with a guesser; else 0. */
int fst_has_guesses(const FstNet* net);

/* Advances the result count of the running fst_apply_up. */
void fst_count_result(void);

/* The symbols of path (the upper side, epsilons included) and their number. */
const uint16_t* fst_path_symbols(const FstPath* path, int* count);

/* Writes the names of count symbols of the transducer being applied into buffer
 * (one byte per character, epsilons contributing nothing) and a terminating
 * zero. Never writes more than size bytes: the text stops before the first
 * symbol name that would leave no room for the zero. Returns the text length. */
size_t fst_result_text(const uint16_t* symbols, int count, char* buffer, size_t size);

/* The transducer file format (all numbers little-endian):
 *   0   10 bytes  "lorvi-fst" and a format byte 1 (no 'X' among them)
 *   10  18 bytes  "Xerox Corporation" and a zero byte
 *   28  u32 x 6   version (1), symbols, name units, states, arcs, start state
 *   52  u32       reserved, 0
 *   56  u32 x (symbols + 1)   offsets of the symbol names in the name units;
 *                             symbol 0 is epsilon with the empty name, every
 *                             other name is non-empty
 *       u16 x name units      the names' 16-bit characters, then zero padding to
 *                             a multiple of 4 bytes
 *       u32 x (states + 1)    index of each state's first arc; the last is the
 *                             arc count
 *       f32 x states          final weight of each state; +infinity: not final
 *       arcs x { u32 target, u16 input, u16 output, f32 weight }, each state's
 *                             arcs ordered by input symbol (epsilon, 0, first)
 *   The file ends right after the last arc. */
inline constexpr char fst_file_magic[10] = {'l', 'o', 'r', 'v', 'i', '-', 'f', 's', 't', 1};
inline constexpr char fst_file_marker[18] = "Xerox Corporation";
/* A prepared image begins with the same name and format byte 2, and carries
 * the marker at the same offset. */
inline constexpr char fst_image_magic[10] = {'l', 'o', 'r', 'v', 'i', '-', 'f', 's', 't', 2};
enum { FST_FILE_VERSION = 1, FST_MARKER_OFFSET = 10, FST_HEADER_SIZE = 56 };

/* The tag that the compiled Basque transducer puts right behind a guessed
 * stem ("/stem+guess+..."), which sets guesses apart from lexicon analyses,
 * and the least weight of a guess. The analyser's own paths weigh less (2 at
 * most: a pattern that is an acronym), and no arc weighs less than 0. */
inline constexpr char fst_guess_tag[] = "+guess";
inline constexpr float fst_guess_weight = 10.0f;

#endif
