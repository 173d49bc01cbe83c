#pragma once

#include <span>
#include <string_view>

// The files the page loads (its script, styles, icons and manifest), built into the program
// (EmbedAssets.cmake), so that the page needs nothing but the program that serves it.
struct TAsset {
    std::string_view Path;          // as requested: "/app.js"
    std::string_view ContentType;   // for the Content-Type header
    std::string_view Body;
};

// The asset served at Path, or null when there is none.
const TAsset* FindAsset(std::string_view Path);

// Every asset.
std::span<const TAsset> AllAssets();
