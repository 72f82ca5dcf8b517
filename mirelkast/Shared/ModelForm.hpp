#pragma once
// The form a model graph must have: one input and one output tensor of 32-bit floats, each with a
// fixed rank; a dimension is either a fixed size or a named one that takes any size.
#include <string>
#include <vector>

namespace mirelkast {

struct TensorForm {
    std::vector<std::string> dims;  // "160000" must be that size; "batch" may be any
    // "float [batch, 1, 160000]"
    std::string describe() const {
        std::string text = "float [";
        for (size_t i = 0; i < dims.size(); ++i) text += (i == 0 ? "" : ", ") + dims[i];
        return text + "]";
    }
};

struct ModelForm {
    TensorForm input;
    TensorForm output;
};

}  // namespace mirelkast
