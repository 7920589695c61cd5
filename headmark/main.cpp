// headmark: the distribution form of the word list, each letter framed by a header and footer.
#include "dictool/dictool.h"

int main(int argc, char** argv) {
    return voxa::dictionary_tool_main(voxa::kHeadmark, argc, argv);
}
