#pragma once

#include <cstdint>
#include <vector>

#include "quorvel/tree/split.h"
#include "quorvel/tree/tree_constraints.h"

namespace quorvel {

// What TreeLearner::EvalSplitChildren[MO] is asked for once a split is
// applied: build the smaller child's histogram from its rows (SmallerIsLeft),
// take the larger child's as the parent's minus it, and search the children
// whose flag is set.
struct ChildRequest {
  SplitCandidate split;                             // the split applied: its leaf goes to the left child; its counts are all ranks'
  int32_t right_leaf = 0;                           // leaf number of the right child
  const int32_t* smaller_rows = nullptr;            // this rank's rows of the smaller child, ascending
  int64_t local_smaller_rows = -1;                  // how many; -1: the split's count of the smaller child
  bool search_left = true;                          // search the left child for its best split
  bool search_right = true;                         // search the right child for its best split
  const std::vector<int32_t>* features = nullptr;   // candidate features, ascending
  const std::vector<int32_t>* offsets = nullptr;    // their histogram entries (TreeLearner::HistOffsets)
  int K = 1;                                        // outputs per row; 1 for EvalSplitChildren
  const double* row_grad = nullptr;                 // gradients of smaller_rows in their order, K per row
  const double* row_hess = nullptr;                 // Hessians of smaller_rows in their order, K per row
  LeafBounds left_bounds;                           // range of the left child's value (single output)
  LeafBounds right_bounds;                          // range of the right child's value (single output)
};

// This rank's rows of the request's smaller child.
inline int32_t NumSmallerRows(const ChildRequest& request) {
  const int64_t rows = request.local_smaller_rows >= 0 ? request.local_smaller_rows
                       : SmallerIsLeft(request.split)  ? request.split.left_count
                                                       : request.split.right_count;
  return static_cast<int32_t>(rows);
}

}  // namespace quorvel
