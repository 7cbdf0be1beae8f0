// The balancing of std::map, std::set, std::multimap and std::multiset: the red-black tree that
// the library's <bits/stl_tree.h> keeps its nodes in, and leaves these steps of to its binary.
// The header node holds the root (parent), the leftmost node (left) and the rightmost (right).
#include <map>

namespace std {
namespace {

using Node = _Rb_tree_node_base;

void rotate_left(Node* x, Node*& root) {
  Node* const y = x->_M_right;
  x->_M_right   = y->_M_left;
  if (y->_M_left) y->_M_left->_M_parent = x;
  y->_M_parent = x->_M_parent;
  if (x == root)
    root = y;
  else if (x == x->_M_parent->_M_left)
    x->_M_parent->_M_left = y;
  else
    x->_M_parent->_M_right = y;
  y->_M_left   = x;
  x->_M_parent = y;
}

void rotate_right(Node* x, Node*& root) {
  Node* const y = x->_M_left;
  x->_M_left    = y->_M_right;
  if (y->_M_right) y->_M_right->_M_parent = x;
  y->_M_parent = x->_M_parent;
  if (x == root)
    root = y;
  else if (x == x->_M_parent->_M_right)
    x->_M_parent->_M_right = y;
  else
    x->_M_parent->_M_left = y;
  y->_M_right  = x;
  x->_M_parent = y;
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
    if (x->_M_parent == grand->_M_left) {
      Node* const uncle = grand->_M_right;
      if (!black(uncle)) {
        x->_M_parent->_M_color = _S_black;
        uncle->_M_color        = _S_black;
        grand->_M_color        = _S_red;
        x                      = grand;
      } else {
        if (x == x->_M_parent->_M_right) {
          x = x->_M_parent;
          rotate_left(x, root);
        }
        x->_M_parent->_M_color = _S_black;
        grand->_M_color        = _S_red;
        rotate_right(grand, root);
      }
    } else {
      Node* const uncle = grand->_M_left;
      if (!black(uncle)) {
        x->_M_parent->_M_color = _S_black;
        uncle->_M_color        = _S_black;
        grand->_M_color        = _S_red;
        x                      = grand;
      } else {
        if (x == x->_M_parent->_M_left) {
          x = x->_M_parent;
          rotate_right(x, root);
        }
        x->_M_parent->_M_color = _S_black;
        grand->_M_color        = _S_red;
        rotate_left(grand, root);
      }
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
      if (x == x_parent->_M_left) {
        Node* w = x_parent->_M_right;
        if (w->_M_color == _S_red) {
          w->_M_color        = _S_black;
          x_parent->_M_color = _S_red;
          rotate_left(x_parent, root);
          w = x_parent->_M_right;
        }
        if (black(w->_M_left) && black(w->_M_right)) {
          w->_M_color = _S_red;
          x           = x_parent;
          x_parent    = x_parent->_M_parent;
        } else {
          if (black(w->_M_right)) {
            w->_M_left->_M_color = _S_black;
            w->_M_color          = _S_red;
            rotate_right(w, root);
            w = x_parent->_M_right;
          }
          w->_M_color        = x_parent->_M_color;
          x_parent->_M_color = _S_black;
          if (w->_M_right) w->_M_right->_M_color = _S_black;
          rotate_left(x_parent, root);
          break;
        }
      } else {
        Node* w = x_parent->_M_left;
        if (w->_M_color == _S_red) {
          w->_M_color        = _S_black;
          x_parent->_M_color = _S_red;
          rotate_right(x_parent, root);
          w = x_parent->_M_left;
        }
        if (black(w->_M_right) && black(w->_M_left)) {
          w->_M_color = _S_red;
          x           = x_parent;
          x_parent    = x_parent->_M_parent;
        } else {
          if (black(w->_M_left)) {
            w->_M_right->_M_color = _S_black;
            w->_M_color           = _S_red;
            rotate_left(w, root);
            w = x_parent->_M_left;
          }
          w->_M_color        = x_parent->_M_color;
          x_parent->_M_color = _S_black;
          if (w->_M_left) w->_M_left->_M_color = _S_black;
          rotate_right(x_parent, root);
          break;
        }
      }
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
