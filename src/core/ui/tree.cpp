#include "core/ui/tree.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <utility>

namespace vossik_core::ui::tree {

namespace {

Node node_of(Build& build) {
  Node node;
  node.widget = std::move(build.widget);
  node.name = std::move(build.name);
  node.tooltip = std::move(build.tooltip);
  node.style = std::move(build.style);
  node.grow = build.grow;
  node.size = build.size;
  node.cross_size = build.cross_size;
  return node;
}

}  // namespace

Tree Build::flatten(Build root) {
  constexpr std::size_t MAX = std::numeric_limits<std::uint32_t>::max();
  Tree tree;
  // The queue holds each node's children until the node's turn comes; the node at index j
  // of the list is the j-th one taken from the queue.
  std::deque<std::vector<Build>> queue;
  tree.nodes.push_back(node_of(root));
  queue.push_back(std::move(root.children));
  for (std::size_t j = 0; !queue.empty(); ++j) {
    std::vector<Build> children = std::move(queue.front());
    queue.pop_front();
    Node& node = tree.nodes[j];
    node.first = static_cast<std::uint32_t>(std::min(tree.nodes.size(), MAX));
    node.count = children.size() > MAX ? 0 : static_cast<std::uint32_t>(children.size());
    for (Build& child : children) {
      tree.nodes.push_back(node_of(child));
      queue.push_back(std::move(child.children));
    }
  }
  return tree;
}

}  // namespace vossik_core::ui::tree
