// The evaluation corpus's manifest (bench/eval/make_corpus.py): its files in order.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

struct CorpusFile {
    std::string id, path;  // path: under the corpus folder
};

// The files of CORPUS/manifest.tsv in manifest order; empty if there is none.
inline std::vector<CorpusFile> ReadManifest(const std::string& corpus) {
    std::vector<CorpusFile> files;
    std::ifstream in(corpus + "/manifest.tsv");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        CorpusFile f;
        std::getline(fields, f.id, '\t');
        std::getline(fields, f.path, '\t');
        if (!f.id.empty()) {
            f.path = corpus + "/" + f.path;
            files.push_back(f);
        }
    }
    return files;
}

}  // namespace bench
