// What another local user leaves at a name the suite needs in a shared
// folder, in each form a name can take, for the tests of what the owner's
// programs then do. Planted by a forked child that became that user, on the
// plain system calls; a live socket is held (listening, never accepting)
// until the Plant goes. Needs root to change user.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "TestSupport.h"

namespace testsupport {

enum class PlantForm {
    kFolder,      // a folder, mode 0700, with a file in it
    kFile,        // an empty file, mode 0644
    kLink,        // a symbolic link to `target` (a file the planter may not touch)
    kFifo,        // a named pipe nobody opens
    kDeadSocket,  // a socket file nobody listens on
    kLiveSocket,  // a socket the planter listens on (its queue never taken)
};

// The forms a leftover takes, for tables of cases; kLiveSocket apart, which
// keeps a name while it lasts.
constexpr PlantForm kLeftoverForms[] = {PlantForm::kFolder, PlantForm::kFile, PlantForm::kLink,
                                        PlantForm::kFifo, PlantForm::kDeadSocket};
const char* PlantFormName(PlantForm form);

class Plant {
public:
    // Plants form at path as uid; target is where a link points.
    Plant(uid_t uid, const std::string& path, PlantForm form, const std::string& target = "");
    ~Plant();
    Plant(const Plant&) = delete;
    Plant& operator=(const Plant&) = delete;
    // Whether it was planted.
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
    std::unique_ptr<HoldingUser> holder_;  // the live socket's listener
};

}  // namespace testsupport
