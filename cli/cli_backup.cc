/* cli_backup.cc: `lorvi backup INDEX_DIR DEST`: a consistent copy of an index
 * that may be in use. */
#include "cli.h"

#include <cstdio>

namespace {

// Passes two operands to the library's lorvi_backup and turns its status into an exit code, so
// whatever the help text promises about the copy rests on that one call.
const char kBackupHelp[] =
    "Usage: lorvi backup INDEX_DIR DEST\n"
    "\n"
    "Copies the index in INDEX_DIR into the new directory DEST while programs\n"
    "may go on indexing and searching it. The copy holds every document\n"
    "committed before the copy ended, and is checked before it is given the\n"
    "name DEST: DEST appears complete or not at all (an interrupted backup\n"
    "leaves DEST.partial-XXXXXX, which may be removed). To restore, open DEST,\n"
    "or move it where the index was while no program uses the index.\n"
    "\n"
    "  -h, --help    show this help\n"
    "\n"
    "Exit status: 0 the copy is made; 2 bad usage, DEST exists, or the copy\n"
    "failed (the reason is printed).\n"
    "\n"
    "Example:\n"
    "  lorvi backup ~/eu-index /backups/eu-index-$(date +%F)\n";

} // namespace

int cli_backup_main(int argc, char** argv) {
    std::vector<std::string> operands;
    // With no option handler given, every option but -h, --help and "--" ends in a usage error.
    const int parsed = cli_parse_arguments(argc, argv, kBackupHelp, &operands, nullptr);
    // Zero ends the run too: it means the help was printed, and only -1 lets the backup start.
    if (parsed >= 0) return parsed;
    if (operands.size() != 2) {
        return cli_usage_error("backup", operands.size() < 2 ? "missing INDEX_DIR or DEST" : "too many arguments");
    }
    char message[512];
    const int status = lorvi_backup(operands[0].c_str(), operands[1].c_str(), message, sizeof message);
    if (status != LORVI_OK) {
        // message is filled by lorvi_backup and read only on this failing path.
        std::fprintf(stderr, "lorvi: %s [%s]\n", message, lorvi_status_name(status));
        return CLI_EXIT_USAGE;
    }
    return CLI_EXIT_OK;
}
