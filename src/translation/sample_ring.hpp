#pragma once
// SampleRing: a first-in first-out ring of mono float samples whose storage is allocated once, at
// construction, so that taking samples out (on an audio thread) never touches the allocator.
#include <cstddef>
#include <vector>

namespace qv::translation {

class SampleRing {
public:
    explicit SampleRing(std::size_t capacity) : data_(capacity == 0 ? 1 : capacity) {}

    std::size_t size() const { return len_; }
    std::size_t capacity() const { return data_.size(); }
    bool empty() const { return len_ == 0; }
    bool full() const { return len_ == data_.size(); }

    // Appends at the back; the caller checks full() first.
    void push_back(float v) {
        data_[(head_ + len_) % data_.size()] = v;
        ++len_;
    }
    // The i-th queued sample, oldest first (i < size()).
    float at(std::size_t i) const { return data_[(head_ + i) % data_.size()]; }
    float front() const { return data_[head_]; }
    void pop_front() {
        head_ = (head_ + 1) % data_.size();
        --len_;
    }
    void clear() {
        head_ = 0;
        len_ = 0;
    }

private:
    std::vector<float> data_;
    std::size_t head_ = 0;
    std::size_t len_ = 0;
};

}  // namespace qv::translation
