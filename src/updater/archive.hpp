#pragma once

#include "common/error.hpp"

#include <cstdint>
#include <filesystem>

namespace ovra::updater {

struct UnpackLimits {
    std::uint64_t max_total_bytes = std::uint64_t{4} << 30;
};

// Unpacks a gzip-compressed tar archive into `target`, which must not exist yet and is
// created. Only regular files, folders and symbolic links are taken; every name must stay
// inside the target (no absolute names, no "..") and every link must point inside it too.
// Links are made last, so no entry is ever written through one. Nothing in the archive is
// run. On failure the partly unpacked folder is removed.
Result<void> unpack_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& target,
                           const UnpackLimits& limits = {});

}  // namespace ovra::updater
