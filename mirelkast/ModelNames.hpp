#pragma once
// The model catalogue: the diarizer's two model files, each pinned to one revision of a public
// repository on the model-hosting service with its size and SHA-256, and where the local cache keeps
// them ($XDG_DATA_HOME/Brenovaxis/Models/speaker-diarization/<file>).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Shared/ModelForm.hpp"

namespace mirelkast {

// Model families of the catalogue. The helper only ever uses `diarizer`.
enum class Repo { diarizer };

// One model file: where it is fetched from and what it must be before it is kept.
struct PinnedFile {
    std::string name;        // its file name in the local folder
    std::string repository;  // owner/name on the model-hosting service
    std::string revision;    // the commit it is fetched at
    std::string path;        // its path inside that repository
    int64_t bytes = 0;
    std::string sha256;  // lower-case hex
    ModelForm form;      // what its graph must take and give
};

namespace RepoInfo {
std::string rawValue(Repo repo);
std::optional<Repo> fromRawValue(const std::string& rawValue);
const std::vector<Repo>& allCases();
std::string name(Repo repo);
// The folder of the family inside the cache root.
std::string folderName(Repo repo);
// The pinned files of the family.
const std::vector<PinnedFile>& files(Repo repo);
}  // namespace RepoInfo

namespace ModelNames {
namespace Diarizer {
inline const std::string segmentation = "pyannote_segmentation";
inline const std::string embedding = "wespeaker_v2";
inline const std::string segmentationFile = "pyannote_segmentation.onnx";
inline const std::string embeddingFile = "wespeaker_v2.onnx";
const std::set<std::string>& requiredModels();
}  // namespace Diarizer
// The file names a family needs. The "offline" variant names another model family, which this
// program does not carry: it yields no names.
std::set<std::string> getRequiredModelNames(Repo repo, const std::optional<std::string>& variant);
}  // namespace ModelNames

struct ModelPaths {
    std::filesystem::path segmentationPath;
    std::filesystem::path embeddingPath;
};

namespace MLModelConfigurationUtils {
// The cache root (user data folder / "Brenovaxis" / "Models"), followed by the family's folder when
// one is given. Creates nothing. The user data folder is $XDG_DATA_HOME, else ~/.local/share.
std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo);
}  // namespace MLModelConfigurationUtils

}  // namespace mirelkast
