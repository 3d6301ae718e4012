// The keys the shipped programs trust. Tests never link this unit.
#include "paths/built_in_keys.hpp"

namespace tamrow::paths {

const std::string_view kReceptionPublicKeyBase64 = "Ovnh3/PSd3/6qX9vvWTgXm8WH1Ib0aL8thN8Ys1WYjI=";

const std::string_view kReleasePublicKeyBase64 = "etZh9ngwVfAYnToMG6jeJO6sw5b74lBUn5ct7h+SawY=";

}  // namespace tamrow::paths
