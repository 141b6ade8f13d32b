// kelmor-phrase-pieces: writes the keyword lines (BPE pieces) that `kelmor-pack --phrases` would
// pack, so that a program feeding the engine directly can be given the same keywords as a file.
//
// Usage: kelmor-phrase-pieces PHRASES BPE_MODEL OUT
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "pack.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: kelmor-phrase-pieces PHRASES BPE_MODEL OUT\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream phrases;
    phrases << in.rdbuf();
    std::string keywords;
    std::string reason;
    if (!in || !PhrasesToKeywords(phrases.str(), argv[2], &keywords, &reason)) {
        std::fprintf(stderr, "kelmor-phrase-pieces: %s\n",
                     reason.empty() ? "cannot read the phrases" : reason.c_str());
        return 1;
    }
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    out << keywords;
    return out ? 0 : 1;
}
