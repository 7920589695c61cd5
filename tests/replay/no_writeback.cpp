// Preloaded with a negative control of the replay: sync_file_range starts no write-back, so
// that the new file's data stays in memory until something flushes it, as on a system that
// never starts write-back early. Without it the directory's flush (a journal commit that waits
// for the data of the files it names, on ext4) would make up for the flush the control drops.
#include <fcntl.h>

extern "C" int sync_file_range(int, off_t, off_t, unsigned int) {
    return 0;
}
