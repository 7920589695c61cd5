// unremark: drops every comment and empty line of the word list.
#include "dictool/dictool.h"

int main(int argc, char** argv) {
    return voxa::dictionary_tool_main(voxa::kUnremark, argc, argv);
}
