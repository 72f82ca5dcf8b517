#include "ModelNames.hpp"

#include <cstdlib>

namespace mirelkast {

namespace RepoInfo {

std::string rawValue(Repo repo) {
    switch (repo) {
        case Repo::diarizer:
            return "speaker-diarization";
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

std::string name(Repo repo) { return rawValue(repo); }

std::string folderName(Repo repo) { return name(repo); }

const std::vector<PinnedFile>& files(Repo) {
    // The public ONNX releases of the two networks: pyannote's segmentation-3.0 and WeSpeaker's
    // ResNet34-LM speaker embedding trained on VoxCeleb.
    static const std::vector<PinnedFile> diarizer{
        {ModelNames::Diarizer::segmentationFile,
         "onnx-community/pyannote-segmentation-3.0",
         "733a93b6473d019a773298e08cefa686894b1854",
         "onnx/model.onnx",
         5986908,
         "057ee564753071c0b09b5b611648b50ac188d50846bff5f01e9f7bbf1591ea25",
         // 10 s of 16 kHz mono in; per frame of 270 samples, log-probabilities of the 7 powerset classes.
         {{{"batch", "1", "160000"}}, {{"batch", "589", "7"}}}},
        {ModelNames::Diarizer::embeddingFile,
         "Wespeaker/wespeaker-voxceleb-resnet34-LM",
         "f0c48c298fd835726c27956a5d617bad7115627e",
         "voxceleb_resnet34_LM.onnx",
         26530309,
         "7bb2f06e9df17cdf1ef14ee8a15ab08ed28e8d0ef5054ee135741560df2ec068",
         // 80-bin filter-bank frames of one voice in; one 256-value embedding out.
         {{{"batch", "frames", "80"}}, {{"batch", "256"}}}},
    };
    return diarizer;
}

}  // namespace RepoInfo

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
