// Sprig's regex, semantic version, base32, URL and date functions, and the
// must- forms of its list, JSON and regex functions, as Sprig v3.3.0
// behaves (a panic of Sprig's is the call's error, as Go's template package
// reports it).
#pragma once

#include "helm/template/exec.h"

namespace halcyra::helm::tmpl {

void AddSprigText(FuncMap& funcs);

// Sprig's key and certificate generators (sprig_crypto.cpp).
void AddSprigCrypto(FuncMap& funcs);

}  // namespace halcyra::helm::tmpl
