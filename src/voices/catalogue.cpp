/*
 * Keeps an in-memory index of voices by owner; within an owner, records are kept by name and
 * prints by model. An Entry's row indexes its model's Partition, and the Partition's names vector
 * maps each row back. putLocked and removeLocked keep names[e.row] equal to the entry's name and
 * keep total_ and name_bytes_ current. Public methods take mu_, shared for reading or alone for
 * writing, and do all their work under it.
 */
#include "voices/catalogue.h"

#include <algorithm>
#include <mutex>
#include <thread>

namespace voices {

void Catalogue::putLocked(const Voice& v) {
  // operator[] creates the owner if it is absent.
  Owner& o = owners_[v.owner];
  auto it = o.voices.find(v.name);
  if (it != o.voices.end() && it->second.info.model != v.model) {
    // Another model's voice of that name: gone from its partition (and
    // perhaps the owner with it), then added afresh.
    removeLocked(v.owner, v.name);
    // The put starts over instead of going on, because the removal may have erased this owner and
    // left o and it invalid. The second call finds no voice of that name, so it does not recurse
    // again.
    putLocked(v);
    return;
  }
  const std::vector<float> print = Print(v.sum);
  if (it == o.voices.end()) {
    Partition& p = o.parts[v.model];
    Entry e;
    e.info = {v.name, v.model, v.samples, v.created_ms, v.updated_ms};
    // names grows with prints, so names[row] is this voice's name.
    e.row = p.prints.Append(print);
    p.names.push_back(v.name);
    o.voices.emplace(v.name, std::move(e));
    ++total_;
    // removeLocked subtracts the same amount. For example, a name "ann" of model "m1" counts 2*3+2
    // = 8.
    name_bytes_ += static_cast<int64_t>(2 * v.name.size() + v.model.size());
    return;
  }
  Entry& e = it->second;
  e.info = {v.name, v.model, v.samples, v.created_ms, v.updated_ms};
  // With the same model, the record is replaced and its print is overwritten in place; the row is
  // unchanged.
  o.parts[v.model].prints.Set(e.row, print);
}

bool Catalogue::removeLocked(const std::string& owner, const std::string& name) {
  const auto oit = owners_.find(owner);
  if (oit == owners_.end()) return false;
  Owner& o = oit->second;
  const auto it = o.voices.find(name);
  if (it == o.voices.end()) return false;
  // model is copied, because erase(it) below destroys the record it is read from and
  // parts.erase(model) still needs it.
  const std::string model = it->second.info.model;
  Partition& p = o.parts[model];
  const int64_t row = it->second.row;
  // The last row fills the hole. Removing row 1 of 5 moves row 4 to row 1: names[1] takes
  // names[4], and that voice's Entry.row becomes 1. A negative result means the removed row was
  // the last, so nothing moved.
  const int64_t moved = p.prints.RemoveSwap(row);
  if (moved >= 0) {
    p.names[static_cast<size_t>(row)] = std::move(p.names[static_cast<size_t>(moved)]);
    o.voices[p.names[static_cast<size_t>(row)]].row = row;
  }
  p.names.pop_back();
  name_bytes_ -= static_cast<int64_t>(2 * name.size() + model.size());
  o.voices.erase(it);
  // Empty partitions and owners are dropped, so Search, Count and MemoryBytes never meet them.
  if (p.prints.size() == 0) o.parts.erase(model);
  if (o.voices.empty()) owners_.erase(oit);
  --total_;
  return true;
}

void Catalogue::Put(const Voice& v) {
  std::unique_lock lock(mu_);
  putLocked(v);
}

bool Catalogue::Remove(const std::string& owner, const std::string& name) {
  std::unique_lock lock(mu_);
  return removeLocked(owner, name);
}

void Catalogue::Reset(const std::vector<Voice>& all) {
  std::unique_lock lock(mu_);
  owners_.clear();
  total_ = 0;
  name_bytes_ = 0;
  // A voice listed twice ends as the later one, as with Put.
  for (const Voice& v : all) putLocked(v);
}

std::vector<VoiceInfo> Catalogue::List(const std::string& owner) const {
  std::shared_lock lock(mu_);
  std::vector<VoiceInfo> out;
  const auto oit = owners_.find(owner);
  if (oit == owners_.end()) return out;
  out.reserve(oit->second.voices.size());
  for (const auto& [name, e] : oit->second.voices) out.push_back(e.info);
  return out;
}

std::optional<std::pair<VoiceInfo, std::vector<float>>> Catalogue::Get(const std::string& owner,
                                                                       const std::string& name) const {
  std::shared_lock lock(mu_);
  const auto oit = owners_.find(owner);
  if (oit == owners_.end()) return std::nullopt;
  const auto it = oit->second.voices.find(name);
  if (it == oit->second.voices.end()) return std::nullopt;
  // at() is used because this method is const; putLocked creates a partition for every entry it
  // adds.
  const Partition& p = oit->second.parts.at(it->second.info.model);
  const std::span<const float> row = p.prints.Row(it->second.row);
  // The row is copied while the lock is held, so the result stays valid after writers change the
  // matrix.
  return std::make_pair(it->second.info, std::vector<float>(row.begin(), row.end()));
}

std::vector<Match> Catalogue::Search(const std::string& owner, const std::string& model, std::span<const float> q,
                                     int k, int64_t* other_models) const {
  std::shared_lock lock(mu_);
  // *other_models is set before any return, so an unknown owner gives 0.
  std::vector<Match> out;
  *other_models = 0;
  const auto oit = owners_.find(owner);
  if (oit == owners_.end()) return out;
  const Owner& o = oit->second;
  const auto pit = o.parts.find(model);
  // For example, an owner with 10 voices, 7 of them of this model, gets *other_models = 3.
  const int64_t same = pit == o.parts.end() ? 0 : pit->second.prints.size();
  *other_models = static_cast<int64_t>(o.voices.size()) - same;
  if (pit == o.parts.end()) return out;
  // A large search is shared out over the cores: it reads every print, so
  // it is bound by memory bandwidth, which one core does not fill.
  static const int kThreads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  for (const Hit& h : TopKParallel(pit->second.prints, q, k, kThreads)) {
    // Hits carry rows of this partition, which are mapped back to voice names through names.
    out.push_back({pit->second.names[static_cast<size_t>(h.row)], h.score});
  }
  return out;
}

int64_t Catalogue::Count(const std::string& owner) const {
  std::shared_lock lock(mu_);
  const auto oit = owners_.find(owner);
  return oit == owners_.end() ? 0 : static_cast<int64_t>(oit->second.voices.size());
}

int64_t Catalogue::Total() const {
  std::shared_lock lock(mu_);
  return total_;
}

int64_t Catalogue::MemoryBytes() const {
  std::shared_lock lock(mu_);
  int64_t bytes = name_bytes_;
  for (const auto& [owner, o] : owners_) {
    for (const auto& [model, p] : o.parts) {
      bytes += p.prints.MemoryBytes() + static_cast<int64_t>(p.names.capacity() * sizeof(std::string));
    }
  }
  // A map node per voice: its record, key and links.
  bytes += total_ * static_cast<int64_t>(sizeof(Entry) + sizeof(std::string) + 48);
  return bytes;
}

}  // namespace voices
