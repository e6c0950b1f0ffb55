// The version library as the module found it when it imported it, kept to tell whether
// the library has changed since.
//
// The native engine reproduces the library's own code: its classes' methods (construction,
// membership, ordering, `prereleases`, `is_prerelease`, ...) and the helpers in its
// modules' namespaces that they call. A host may patch any of them (`mock.patch.object` in
// its tests, say), and from then on the library answers differently; the engine may stand
// in for it only while every one of them is still what it was.
#pragma once

#include "runtime/object.hpp"

#include <cstdint>
#include <utility>
#include <vector>

namespace dr {

class LibrarySnapshot {
  public:
    // Notes the namespaces of the library's modules now loaded that selection runs code
    // from, and every class defined in them (with its metaclass where that is a class of
    // Python's making). Nothing is noted when the library is not loaded. Throws Error.
    void take();

    // True while nothing noted has changed (false before a snapshot was taken): no class has an
    // attribute along its MRO added, replaced or removed, or other bases, and no namespace another
    // binding.
    bool unchanged();

  private:
    struct Watched {
        rt::Object owner;  // a class, or a module's namespace
        rt::Object mro;    // a class's MRO as it was
        rt::Object items;  // a copy of the class's own dictionary, or of the namespace
        // Whether its tag is read at all: a change to a class also takes the valid tag of
        // every subclass, so a class with a watched subclass is covered by that one's tag.
        bool tag_read = true;
    };

    bool same_as_noted(const Watched& w) const;

    // The tags read to tell that the last comparison's outcome stands (see
    // compat::kChangeTags), of classes and of namespaces, kept alive by watched_.
    struct Tags {
        std::vector<std::pair<PyTypeObject*, unsigned>> types;
        std::vector<std::pair<PyObject*, uint64_t>> namespaces;
        bool still_read() const;
    };

    std::vector<Watched> watched_;
    Tags tags_;            // with which the last comparison matched
    Tags failed_tags_;     // with which it differed
    rt::Object sentinel_;  // a class of our own that nobody changes (see unchanged())
    uint64_t sentinel_tag_ = 0;
    bool tags_hold_ = false;  // the last comparison matched, and tags_ tell when that changes
    bool failed_ = false;     // it differed, and failed_tags_ tell when that changes
    bool taken_ = false;      // take() succeeded: until then nothing counts as unchanged
};

// The snapshot the resolver's selections consult; taken when the class is made.
LibrarySnapshot& version_library();

}  // namespace dr
