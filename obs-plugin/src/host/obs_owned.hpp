// Owning handles for the reference-counted libobs data the module holds for a
// moment: each is released once, on every path out of its scope.
#pragma once

#include <memory>
#include <obs.h>

namespace kestrune {

struct ObsDataRelease {
    void operator()(obs_data_t* data) const noexcept { obs_data_release(data); }
};
struct ObsDataArrayRelease {
    void operator()(obs_data_array_t* array) const noexcept { obs_data_array_release(array); }
};

using ObsData = std::unique_ptr<obs_data_t, ObsDataRelease>;
using ObsDataArray = std::unique_ptr<obs_data_array_t, ObsDataArrayRelease>;

} // namespace kestrune
