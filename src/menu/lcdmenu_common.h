#pragma once
// IPv4 text helpers of the menus: the fixed 15-character editing form
// "000.000.000.000" and the plain dotted form without leading zeros.

// Dotted text to the fixed form. Writes at most the 15 characters of the fixed
// form into dst (its 16th byte, the terminator, is left as it is), whatever the
// input. Null pointers: nothing happens. src and dst may be the same buffer.
void CovertIpFillZero(const char* src, char* dst);

// Fixed form (or any dotted text) to dotted text without leading zeros,
// terminated; a group keeps its last digit. Null pointers: nothing happens.
// src and dst may be the same buffer.
void CovertIpDeleteZero(const char* src, char* dst);

// 0 when each of the four groups of a fixed-form text is at most 255, else 1
// (also for null). Prints each group value it checks.
int check_ip_valid(const char* text);
