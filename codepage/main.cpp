// dos2lat, also installed as lat2dos: the name it is started under chooses the direction.
#include "codepage/convert.h"
#include "platform/platform.h"
#include "safefile/safe_file.h"

int main(int argc, char** argv) {
    voxa::ProgramArguments arguments(argc, argv);
    return voxa::convert_files(arguments.count(), arguments.values());
}
