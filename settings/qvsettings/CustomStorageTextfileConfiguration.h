#pragma once

#include <string>

#include "settings/qvsettings/IStorageTextfileConfiguration.h"

namespace qvsettings
{

// A file at a given path, of a given kind.
class CustomStorageTextfileConfiguration : public IStorageTextfileConfiguration
{
public:
    CustomStorageTextfileConfiguration(std::string path, int kind) : m_path(std::move(path)), m_kind(kind) {}

    int GetStorageKind() const override { return m_kind; }
    std::string GetFilePath() const override { return m_path; }

private:
    const std::string m_path;
    const int m_kind;
};

}  // namespace qvsettings
