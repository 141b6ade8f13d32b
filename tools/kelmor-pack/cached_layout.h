// A private copy of a library folder, laid out with its own keywords, kept in a cache folder and
// reused: what a language package does when its user names keywords at run time.
//
// CACHE/TAG-KEY/ holds the libraries of LIBRARY_DIR (hard links where the file system allows,
// copies otherwise) and DEST/sherpa-onnx/ laid out as LayoutModel does. KEY is a hash of the tag,
// the keyword lines, the front end's settings and the size and time of every source file, so a
// changed keyword set, model or library gets a folder of its own. A folder is made under a
// temporary name and renamed into place once complete, so a reader never sees half of one and two
// processes asking for the same set at once both end up with a complete one.
#pragma once

#include <string>

#include "layout.h"

struct CachedLayoutRequest {
    // The folder whose libraries are copied: every *.so, *.so.N and *.dll directly in it.
    std::string library_dir;
    std::string cache_dir;
    // What the folder belongs to (a package's version): folders of another tag are stale.
    std::string tag;
    // The model folder, keyword lines and settings; its `dest` is ignored.
    LayoutRequest layout;
    // Folders of this tag not used for this long are removed.
    int keep_days = 30;
};

struct CachedLayoutResult {
    std::string folder;   // CACHE/TAG-KEY: load the library from here
    bool reused = false;  // an existing complete folder was found
};

// Finds or makes the folder, then removes stale ones as far as the file system lets it: those of
// this tag unused for keep_days, of other tags unused for an hour, and leftovers of interrupted
// runs. A folder whose library is loaded on Windows cannot be moved, and stays. False, with the
// reason, when the keywords are refused or the folder cannot be made; nothing is left behind.
bool CachedLayout(const CachedLayoutRequest& request, CachedLayoutResult* result,
                  std::string* reason);
