#pragma once
// One visitor from several lambdas, for std::visit over a tagged record.
namespace velmar {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace velmar
