// Inventory additions to the simulated model: what the default model lacks for the host
// inventory (snapshot trees, hosts that are members of a distributed switch with uplinks, a
// tagged uplink port group), and a count of the open views.
//
//	GET /vmwp/views   the number of list and container views of all open sessions
package main

import (
	"context"
	"flag"
	"fmt"
	"log"
	"net/http"
	"reflect"
	"sort"
	"strings"

	"github.com/vmware/govmomi/object"
	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25"
	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/types"
)

var inventoryExtras = flag.Bool("inventory-extras", false,
	"give the first machine of every host (name order) the snapshot tree base{update{patch}, other}, running tools and guest addresses 10.0.0.10 and fe80::10 on every adapter, and a guest disk of 1000 bytes with 400 free; make every member host of a distributed switch a proxy-switch member with uplink NIC vmnic1 and uplink port uplink1; tag the uplink port groups SYSTEM/DVS.UPLINKPG")

// addInventoryExtras registers /vmwp/views and, with --inventory-extras, extends the model.
// Call after Model.Create and before the server starts. A failure ends the program.
func addInventoryExtras(model *simulator.Model) {
	model.Service.HandleFunc("/vmwp/views", func(w http.ResponseWriter, r *http.Request) {
		fmt.Fprintf(w, "%d\n", openViews())
	})
	if !*inventoryExtras {
		return
	}
	if err := addSnapshotTrees(model); err != nil {
		log.Fatalf("inventory extras: %v", err)
	}
	addProxySwitches()
}

// openViews counts the views held in the sessions' registries (the library keeps both the
// session table and the registries private; they are read by reflection).
func openViews() int {
	m := simulator.Map.SessionManager()
	sessions := reflect.ValueOf(m).Elem().FieldByName("sessions")
	n := 0
	iter := sessions.MapRange()
	for iter.Next() {
		reg := iter.Value().FieldByName("Registry")
		if reg.IsNil() {
			continue
		}
		for _, key := range reg.Elem().FieldByName("objects").MapKeys() {
			switch key.FieldByName("Type").String() {
			case "ListView", "ContainerView", "InventoryView":
				n++
			}
		}
	}
	return n
}

func addSnapshotTrees(model *simulator.Model) error {
	ctx := context.Background()
	c, err := vim25.NewClient(ctx, model.Service)
	if err != nil {
		return err
	}
	first := map[types.ManagedObjectReference]*simulator.VirtualMachine{}
	for _, e := range simulator.Map.All("VirtualMachine") {
		vm, ok := e.(*simulator.VirtualMachine)
		if !ok || vm.Runtime.Host == nil {
			continue
		}
		if cur, ok := first[*vm.Runtime.Host]; !ok || vm.Name < cur.Name {
			first[*vm.Runtime.Host] = vm
		}
	}
	var names []string
	for _, vm := range first {
		ref := object.NewVirtualMachine(c, vm.Reference())
		steps := []func() (*object.Task, error){
			func() (*object.Task, error) { return ref.CreateSnapshot(ctx, "base", "before the update", false, false) },
			func() (*object.Task, error) { return ref.CreateSnapshot(ctx, "update", "after the update", false, true) },
			func() (*object.Task, error) { return ref.CreateSnapshot(ctx, "patch", "", false, false) },
			func() (*object.Task, error) { return ref.RevertToSnapshot(ctx, "base", true) },
			func() (*object.Task, error) { return ref.CreateSnapshot(ctx, "other", "", false, false) },
		}
		for _, step := range steps {
			task, err := step()
			if err != nil {
				return err
			}
			if err := task.Wait(ctx); err != nil {
				return err
			}
		}
		simulator.Map.WithLock(vm, func() {
			vm.Guest.ToolsRunningStatus = string(types.VirtualMachineToolsRunningStatusGuestToolsRunning)
			vm.Guest.GuestFullName = "Other 3.x or later Linux (64-bit)"
			vm.Guest.IpAddress = "10.0.0.10"
			for i := range vm.Guest.Net {
				if vm.Guest.Net[i].Network == "" && i < len(vm.Network) {
					if e, ok := simulator.Map.Get(vm.Network[i]).(mo.Entity); ok {
						vm.Guest.Net[i].Network = e.Entity().Name
					}
				}
				vm.Guest.Net[i].IpConfig = &types.NetIpConfigInfo{IpAddress: []types.NetIpConfigInfoIpAddress{
					{IpAddress: "10.0.0.10", PrefixLength: 24}, {IpAddress: "FE80:0:0:0:0:0:0:10", PrefixLength: 64}}}
			}
			vm.Guest.Disk = []types.GuestDiskInfo{{DiskPath: "/", Capacity: 1000, FreeSpace: 400}}
		})
		names = append(names, vm.Name)
	}
	sort.Strings(names)
	log.Printf("snapshot trees on %s", strings.Join(names, ", "))
	return nil
}

func addProxySwitches() {
	const nicKey = "key-vim.host.PhysicalNic-vmnic1"
	for _, e := range simulator.Map.All("DistributedVirtualSwitch") {
		dvs, ok := e.(*simulator.DistributedVirtualSwitch)
		if !ok {
			continue
		}
		for _, pgRef := range dvs.Portgroup {
			pg, ok := simulator.Map.Get(pgRef).(*simulator.DistributedVirtualPortgroup)
			if !ok || !strings.Contains(pg.Name, "-DVUplinks") {
				continue
			}
			simulator.Map.WithLock(pg, func() { pg.Tag = []types.Tag{{Key: "SYSTEM/DVS.UPLINKPG"}} })
		}
		for _, hostRef := range dvs.Summary.HostMember {
			h, ok := simulator.Map.Get(hostRef).(*simulator.HostSystem)
			if !ok {
				continue
			}
			simulator.Map.WithLock(h, func() {
				if h.Config == nil || h.Config.Network == nil {
					return
				}
				n := h.Config.Network
				if len(n.Pnic) < 2 {
					n.Pnic = append(n.Pnic, types.PhysicalNic{Key: nicKey, Device: "vmnic1", Mac: "00:0c:29:81:d8:a1", Driver: "nvmxnet3"})
				}
				n.ProxySwitch = append(n.ProxySwitch, types.HostProxySwitch{
					DvsUuid:    dvs.Uuid,
					DvsName:    dvs.Name,
					Key:        dvs.Uuid,
					NumPorts:   512,
					Pnic:       []string{nicKey},
					UplinkPort: []types.KeyValue{{Key: "100", Value: "uplink1"}},
				})
			})
			log.Printf("host %s: member of %s", h.Name, dvs.Name)
		}
	}
}
