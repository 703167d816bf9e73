// Go's fmt package over template values: Sprint, Sprintln and Sprintf with
// the verbs, flags, widths and precisions charts use (%v %s %d %q %f %e %g
// %x %X %o %b %c %t %T %%), and Go's texts for a verb that does not fit
// its operand ("%!d(string=x)"), a missing operand ("%!s(MISSING)") and
// extra ones ("%!(EXTRA int=1)"). %v of a float64 is Go's shortest 'g'
// form (1e+06, 0.0001, 1.5e-05); maps print as map[k:v ...] in key order.
#pragma once

#include <span>
#include <string>

#include "helm/template/value.h"

namespace halcyra::helm::tmpl {

std::string Sprint(std::span<const Value> args);
std::string Sprintln(std::span<const Value> args);
std::string Sprintf(std::string_view format, std::span<const Value> args);

// %v of one value.
std::string PrintValue(const Value& v);

// strconv.FormatFloat(v, fmt, prec, 64) for fmt in 'e', 'f', 'g' (prec -1:
// the shortest text that reads back the same).
std::string FormatFloat(double v, char fmt, int prec);

// strconv.Quote: a double-quoted Go string literal.
std::string GoQuote(std::string_view s);

}  // namespace halcyra::helm::tmpl
