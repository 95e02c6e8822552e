#pragma once
// The product's name: the title of its windows and message boxes, its data folder, and the service under which
// its entries' passwords stand in the system's credential store.
namespace pellora::product {

inline constexpr char name[] = "Kelvra Pellora";

}  // namespace pellora::product
