// The linking of std::list's nodes, which the library's <bits/stl_list.h> leaves to its binary.
// A list is a ring through its sentinel node.
#include <list>

namespace std::__detail {

void _List_node_base::swap(_List_node_base& x, _List_node_base& y) noexcept {
  // Each ring's nodes go to the other sentinel; an empty ring's sentinel points at itself.
  _List_node_base* const x_next = x._M_next;
  _List_node_base* const x_prev = x._M_prev;
  const bool x_empty            = x_next == &x;
  const bool y_empty            = y._M_next == &y;
  if (y_empty) {
    x._M_next = x._M_prev = &x;
  } else {
    x._M_next          = y._M_next;
    x._M_prev          = y._M_prev;
    x._M_next->_M_prev = &x;
    x._M_prev->_M_next = &x;
  }
  if (x_empty) {
    y._M_next = y._M_prev = &y;
  } else {
    y._M_next          = x_next;
    y._M_prev          = x_prev;
    y._M_next->_M_prev = &y;
    y._M_prev->_M_next = &y;
  }
}

// Moves [first, last) before this node.
void _List_node_base::_M_transfer(_List_node_base* const first,
                                  _List_node_base* const last) noexcept {
  if (this == last) return;
  last->_M_prev->_M_next        = this;
  first->_M_prev->_M_next       = last;
  this->_M_prev->_M_next        = first;
  _List_node_base* const before = this->_M_prev;
  this->_M_prev                 = last->_M_prev;
  last->_M_prev                 = first->_M_prev;
  first->_M_prev                = before;
}

void _List_node_base::_M_reverse() noexcept {
  _List_node_base* node = this;
  do {
    _List_node_base* const next = node->_M_next;
    node->_M_next               = node->_M_prev;
    node->_M_prev               = next;
    node                        = next;
  } while (node != this);
}

void _List_node_base::_M_hook(_List_node_base* const position) noexcept {
  this->_M_next              = position;
  this->_M_prev              = position->_M_prev;
  position->_M_prev->_M_next = this;
  position->_M_prev          = this;
}

void _List_node_base::_M_unhook() noexcept {
  _List_node_base* const next = this->_M_next;
  _List_node_base* const prev = this->_M_prev;
  prev->_M_next               = next;
  next->_M_prev               = prev;
}

}  // namespace std::__detail
