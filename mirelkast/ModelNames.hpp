#pragma once
// The model catalogue: the diarizer's repository, its two compiled model bundles and where the
// local cache keeps them ($XDG_DATA_HOME/Brenovaxis/Models/<folder>).
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace mirelkast {

// Model repositories on the model-hosting service. The helper only ever uses `diarizer`.
enum class Repo { diarizer };

namespace RepoInfo {
std::string rawValue(Repo repo);
std::optional<Repo> fromRawValue(const std::string& rawValue);
const std::vector<Repo>& allCases();
// The identifier without the account part.
std::string name(Repo repo);
std::string remotePath(Repo repo);
std::optional<std::string> subPath(Repo repo);
// `name` with every "-coreml" removed.
std::string folderName(Repo repo);
}  // namespace RepoInfo

// Removes every occurrence of "-coreml".
std::string stripCoremlSuffixes(std::string text);

namespace ModelNames {
namespace Diarizer {
inline const std::string segmentation = "pyannote_segmentation";
inline const std::string embedding = "wespeaker_v2";
inline const std::string segmentationFile = "pyannote_segmentation.mlmodelc";
inline const std::string embeddingFile = "wespeaker_v2.mlmodelc";
const std::set<std::string>& requiredModels();
}  // namespace Diarizer
// The bundle names a repository needs. The "offline" variant names another model family, which this
// program does not carry: it yields no names.
std::set<std::string> getRequiredModelNames(Repo repo, const std::optional<std::string>& variant);
}  // namespace ModelNames

struct ModelPaths {
    std::filesystem::path segmentationPath;
    std::filesystem::path embeddingPath;
};

namespace MLModelConfigurationUtils {
// The cache root (user data folder / "Brenovaxis" / "Models"), followed by the repository's folder when
// one is given. Creates nothing. The user data folder is $XDG_DATA_HOME, else ~/.local/share.
std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo);
}  // namespace MLModelConfigurationUtils

}  // namespace mirelkast
