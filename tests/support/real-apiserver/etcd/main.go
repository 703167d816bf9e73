// Command etcd is the upstream etcd server, built unchanged for the test
// suite. It mirrors go.etcd.io/etcd/server/v3's own main package.
package main

import (
	"os"

	"go.etcd.io/etcd/server/v3/etcdmain"
)

func main() {
	etcdmain.Main(os.Args)
}
