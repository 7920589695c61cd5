// dos2lat, also installed as lat2dos: the name it is started under chooses the direction.
#include "codepage/convert.h"

int main(int argc, char** argv) {
    return voxa::convert_files(argc, argv);
}
