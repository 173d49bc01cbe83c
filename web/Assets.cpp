/*
 * Finds a path by exact comparison along the table the build generates; the pointer returned
 * refers into that table itself.
 */
#include "web/Assets.h"

#include <cstddef>

// Written by EmbedAssets.cmake.
extern const TAsset BuiltInAssets[];
extern const size_t BuiltInAssetCount;

const TAsset* FindAsset(std::string_view Path)
{
    for (const TAsset& Asset : AllAssets()) {
        if (Asset.Path == Path)
            return &Asset;
    }
    return nullptr;
}

std::span<const TAsset> AllAssets()
{
    return {BuiltInAssets, BuiltInAssetCount};
}
