#include "ModelNames.hpp"

#include <cstdlib>

namespace mirelkast {

namespace RepoInfo {

std::string rawValue(Repo repo) {
    switch (repo) {
        case Repo::diarizer:
            return "Korrindelvasht/speaker-diarization-coreml";
    }
    return {};
}

std::optional<Repo> fromRawValue(const std::string& text) {
    for (Repo repo : allCases()) {
        if (rawValue(repo) == text) return repo;
    }
    return std::nullopt;
}

const std::vector<Repo>& allCases() {
    static const std::vector<Repo> cases{Repo::diarizer};
    return cases;
}

std::string name(Repo repo) {
    const std::string raw = rawValue(repo);
    const auto slash = raw.find('/');
    return slash == std::string::npos ? raw : raw.substr(slash + 1);
}

std::string remotePath(Repo repo) { return "Korrindelvasht/" + name(repo); }

std::optional<std::string> subPath(Repo) { return std::nullopt; }

std::string folderName(Repo repo) { return stripCoremlSuffixes(name(repo)); }

}  // namespace RepoInfo

std::string stripCoremlSuffixes(std::string text) {
    static const std::string marker = "-coreml";
    for (auto pos = text.find(marker); pos != std::string::npos; pos = text.find(marker, pos)) {
        text.erase(pos, marker.size());
    }
    return text;
}

namespace ModelNames {

const std::set<std::string>& Diarizer::requiredModels() {
    static const std::set<std::string> names{segmentationFile, embeddingFile};
    return names;
}

std::set<std::string> getRequiredModelNames(Repo, const std::optional<std::string>& variant) {
    if (variant && *variant == "offline") return {};
    return Diarizer::requiredModels();
}

}  // namespace ModelNames

namespace MLModelConfigurationUtils {

std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo) {
    std::filesystem::path data;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && *xdg == '/') {
        data = xdg;
    } else {
        const char* home = std::getenv("HOME");
        data = std::filesystem::path(home != nullptr ? home : "/") / ".local" / "share";
    }
    std::filesystem::path root = data / "Brenovaxis" / "Models";
    if (repo) root /= RepoInfo::folderName(*repo);
    return root;
}

}  // namespace MLModelConfigurationUtils

}  // namespace mirelkast
