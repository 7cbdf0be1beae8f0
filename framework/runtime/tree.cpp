// The balancing of std::map, std::set, std::multimap and std::multiset: the red-black tree that
// the library's <bits/stl_tree.h> keeps its nodes in, and leaves these steps of to its binary.
// The header node holds the root (parent), the leftmost node (left) and the rightmost (right).
#include <map>

namespace std {
namespace {

using Node = _Rb_tree_node_base;

// A node's child on one side: the right one when `right`, else the left. Each step below is
// written once for a node on the left and mirrored through this for one on the right.
Node*& child(Node* n, bool right) { return right ? n->_M_right : n->_M_left; }

// Brings x's child on side `side` up into x's place; x becomes its child on the other side.
// (rotate(x, true, root) is the textbook left rotation.)
void rotate(Node* x, bool side, Node*& root) {
  Node* const y  = child(x, side);
  child(x, side) = child(y, !side);
  if (child(y, !side)) child(y, !side)->_M_parent = x;
  y->_M_parent = x->_M_parent;
  if (x == root)
    root = y;
  else
    child(x->_M_parent, x == x->_M_parent->_M_right) = y;
  child(y, !side) = x;
  x->_M_parent    = y;
}

bool black(const Node* x) { return x == nullptr || x->_M_color == _S_black; }

}  // namespace

_Rb_tree_node_base* _Rb_tree_increment(_Rb_tree_node_base* x) throw() {
  if (x->_M_right) {
    x = x->_M_right;
    while (x->_M_left) x = x->_M_left;
    return x;
  }
  Node* y = x->_M_parent;
  while (x == y->_M_right) {
    x = y;
    y = y->_M_parent;
  }
  // From the rightmost node of a tree whose root has no right child, x is the header here.
  return x->_M_right != y ? y : x;
}

const _Rb_tree_node_base* _Rb_tree_increment(const _Rb_tree_node_base* x) throw() {
  return _Rb_tree_increment(const_cast<Node*>(x));
}

_Rb_tree_node_base* _Rb_tree_decrement(_Rb_tree_node_base* x) throw() {
  if (x->_M_color == _S_red && x->_M_parent->_M_parent == x) return x->_M_right;  // the header
  if (x->_M_left) {
    x = x->_M_left;
    while (x->_M_right) x = x->_M_right;
    return x;
  }
  Node* y = x->_M_parent;
  while (x == y->_M_left) {
    x = y;
    y = y->_M_parent;
  }
  return y;
}

const _Rb_tree_node_base* _Rb_tree_decrement(const _Rb_tree_node_base* x) throw() {
  return _Rb_tree_decrement(const_cast<Node*>(x));
}

void _Rb_tree_insert_and_rebalance(const bool insert_left, _Rb_tree_node_base* x,
                                   _Rb_tree_node_base* p, _Rb_tree_node_base& header) throw() {
  Node*& root  = header._M_parent;
  x->_M_parent = p;
  x->_M_left   = nullptr;
  x->_M_right  = nullptr;
  x->_M_color  = _S_red;
  if (insert_left) {
    p->_M_left = x;  // the leftmost too, when p is the header
    if (p == &header) {
      header._M_parent = x;
      header._M_right  = x;
    } else if (p == header._M_left) {
      header._M_left = x;
    }
  } else {
    p->_M_right = x;
    if (p == header._M_right) header._M_right = x;
  }
  while (x != root && x->_M_parent->_M_color == _S_red) {
    Node* const grand = x->_M_parent->_M_parent;
    const bool side   = x->_M_parent == grand->_M_right;  // the parent's side of the grandparent
    Node* const uncle = child(grand, !side);
    if (!black(uncle)) {
      x->_M_parent->_M_color = _S_black;
      uncle->_M_color        = _S_black;
      grand->_M_color        = _S_red;
      x                      = grand;
    } else {
      if (x == child(x->_M_parent, !side)) {
        x = x->_M_parent;
        rotate(x, !side, root);
      }
      x->_M_parent->_M_color = _S_black;
      grand->_M_color        = _S_red;
      rotate(grand, side, root);
    }
  }
  root->_M_color = _S_black;
}

_Rb_tree_node_base* _Rb_tree_rebalance_for_erase(_Rb_tree_node_base* const z,
                                                 _Rb_tree_node_base& header) throw() {
  Node*& root      = header._M_parent;
  Node*& leftmost  = header._M_left;
  Node*& rightmost = header._M_right;
  Node* y          = z;  // the node that leaves its place: z, or z's successor
  Node* x          = nullptr;
  Node* x_parent   = nullptr;
  if (y->_M_left == nullptr) {
    x = y->_M_right;
  } else if (y->_M_right == nullptr) {
    x = y->_M_left;
  } else {
    y = y->_M_right;
    while (y->_M_left) y = y->_M_left;
    x = y->_M_right;
  }
  if (y != z) {  // the successor y takes z's place
    z->_M_left->_M_parent = y;
    y->_M_left            = z->_M_left;
    if (y != z->_M_right) {
      x_parent = y->_M_parent;
      if (x) x->_M_parent = y->_M_parent;
      y->_M_parent->_M_left  = x;
      y->_M_right            = z->_M_right;
      z->_M_right->_M_parent = y;
    } else {
      x_parent = y;
    }
    if (root == z)
      root = y;
    else if (z->_M_parent->_M_left == z)
      z->_M_parent->_M_left = y;
    else
      z->_M_parent->_M_right = y;
    y->_M_parent     = z->_M_parent;
    const auto color = y->_M_color;
    y->_M_color      = z->_M_color;
    z->_M_color      = color;
    y                = z;
  } else {
    x_parent = y->_M_parent;
    if (x) x->_M_parent = y->_M_parent;
    if (root == z)
      root = x;
    else if (z->_M_parent->_M_left == z)
      z->_M_parent->_M_left = x;
    else
      z->_M_parent->_M_right = x;
    if (leftmost == z) leftmost = z->_M_right == nullptr ? z->_M_parent : Node::_S_minimum(x);
    if (rightmost == z) rightmost = z->_M_left == nullptr ? z->_M_parent : Node::_S_maximum(x);
  }
  if (y->_M_color != _S_red) {
    while (x != root && black(x)) {
      const bool side = x != x_parent->_M_left;  // x's side (x may be null)
      Node* w         = child(x_parent, !side);  // x's sibling
      if (w->_M_color == _S_red) {
        w->_M_color        = _S_black;
        x_parent->_M_color = _S_red;
        rotate(x_parent, !side, root);
        w = child(x_parent, !side);
      }
      if (black(w->_M_left) && black(w->_M_right)) {
        w->_M_color = _S_red;
        x           = x_parent;
        x_parent    = x_parent->_M_parent;
        continue;
      }
      if (black(child(w, !side))) {
        child(w, side)->_M_color = _S_black;
        w->_M_color              = _S_red;
        rotate(w, side, root);
        w = child(x_parent, !side);
      }
      w->_M_color        = x_parent->_M_color;
      x_parent->_M_color = _S_black;
      if (child(w, !side)) child(w, !side)->_M_color = _S_black;
      rotate(x_parent, !side, root);
      break;
    }
    if (x) x->_M_color = _S_black;
  }
  return y;
}

// The number of black nodes from `node` up to `root`, for the library's own checks.
unsigned int _Rb_tree_black_count(const _Rb_tree_node_base* node,
                                  const _Rb_tree_node_base* root) throw() {
  unsigned int n = 0;
  for (; node; node = node->_M_parent) {
    if (node->_M_color == _S_black) ++n;
    if (node == root) break;
  }
  return n;
}

}  // namespace std
