package main

// Inventory the asset, system-state and relations collections read and the library's default
// model lacks: guests' platform endpoint identifiers, the hosts' time zone and the licences in
// use.

import (
	"flag"
	"log"
	"strconv"
	"strings"

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25"
	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
)

var (
	guestEndpointIDs = flag.Bool("guest-endpoint-ids", false,
		"give every virtual machine the extra configuration option guestinfo.MossgrindleID with the value \"  ep-NAME  \" (blanks around), followed by a second option of the same key with the value \"later\"")
	hostTimeZone = flag.String("host-time-zone", "",
		"NAME:OFFSET: every host reports the time zone NAME (description and name) with OFFSET seconds east of UTC in config.dateTimeInfo")
	collectorLicenses = flag.Bool("collector-licenses", false,
		"an ESXi model lists a second licence after the evaluation licence; a vCenter model assigns each host an older and then a current licence, with the host's first VMkernel address as the entity's display name")
)

// The licences the flag adds.
const (
	hostLicenseKey  = "HN00K-7Q1D4-ABCDE-12345-FGHIJ"
	hostLicenseName = "VMware vSphere 7 Enterprise Plus"
	oldLicenseKey   = "OLD00-00000-00000-00000-00000"
	oldLicenseName  = "VMware vSphere 6 Standard"
)

// applyCollectorExtras applies the flags above to the created model; a malformed flag ends the
// launcher.
func applyCollectorExtras() {
	if *guestEndpointIDs {
		for _, e := range simulator.Map.All("VirtualMachine") {
			vm, ok := e.(*simulator.VirtualMachine)
			if !ok {
				continue
			}
			simulator.Map.WithLock(vm, func() {
				if vm.Config == nil {
					return
				}
				vm.Config.ExtraConfig = append(vm.Config.ExtraConfig,
					&types.OptionValue{Key: "guestinfo.MossgrindleID", Value: "  ep-" + vm.Name + "  "},
					&types.OptionValue{Key: "guestinfo.MossgrindleID", Value: "later"})
			})
		}
	}
	if *hostTimeZone != "" {
		i := strings.LastIndex(*hostTimeZone, ":")
		if i <= 0 {
			log.Fatalf("--host-time-zone: want NAME:OFFSET, got %q", *hostTimeZone)
		}
		name := (*hostTimeZone)[:i]
		offset, err := strconv.Atoi((*hostTimeZone)[i+1:])
		if err != nil {
			log.Fatalf("--host-time-zone: offset: %v", err)
		}
		for _, h := range hostsByName() {
			simulator.Map.WithLock(h, func() {
				if h.Config == nil {
					return
				}
				h.Config.DateTimeInfo = &types.HostDateTimeInfo{TimeZone: types.HostDateTimeSystemTimeZone{
					Key: name, Name: name, Description: name, GmtOffset: int32(offset)}}
			})
		}
	}
	if *collectorLicenses {
		content := simulator.Map.Get(vim25.ServiceInstance).(*simulator.ServiceInstance).Content
		lm, ok := simulator.Map.Get(*content.LicenseManager).(*simulator.LicenseManager)
		if !ok {
			log.Fatalf("--collector-licenses: no licence manager")
		}
		simulator.Map.WithLock(lm, func() {
			if lm.LicenseAssignmentManager == nil {
				info := simulator.EvalLicense
				info.LicenseKey, info.EditionKey, info.Name = hostLicenseKey, "esxEnterprisePlus", hostLicenseName
				lm.Licenses = append(lm.Licenses, info)
				return
			}
			old, ok := simulator.Map.Get(*lm.LicenseAssignmentManager).(*simulator.LicenseAssignmentManager)
			if !ok {
				return
			}
			simulator.Map.Put(&hostAssignmentManager{LicenseAssignmentManager: *old})
		})
		log.Printf("collector licences in place")
	}
}

// hostAssignmentManager answers every query with the vCenter's own evaluation licence and, per
// host in name order, an older and then a current licence, naming each host by its first
// VMkernel address as a host added to the inventory by address is named.
type hostAssignmentManager struct {
	simulator.LicenseAssignmentManager
}

func (m *hostAssignmentManager) QueryAssignedLicenses(req *types.QueryAssignedLicenses) soap.HasFault {
	content := simulator.Map.Get(vim25.ServiceInstance).(*simulator.ServiceInstance).Content
	out := []types.LicenseAssignmentManagerLicenseAssignment{{
		EntityId:          content.About.InstanceUuid,
		EntityDisplayName: content.About.Name,
		AssignedLicense:   simulator.EvalLicense,
	}}
	for _, h := range hostsByName() {
		name := h.Name
		simulator.Map.WithLock(h, func() {
			if h.Config != nil && h.Config.Network != nil && len(h.Config.Network.Vnic) > 0 && h.Config.Network.Vnic[0].Spec.Ip != nil {
				name = h.Config.Network.Vnic[0].Spec.Ip.IpAddress
			}
		})
		older := simulator.EvalLicense
		older.LicenseKey, older.Name = oldLicenseKey, oldLicenseName
		current := simulator.EvalLicense
		current.LicenseKey, current.Name = hostLicenseKey, hostLicenseName
		for _, l := range []types.LicenseManagerLicenseInfo{older, current} {
			if req.EntityId != "" && req.EntityId != h.Self.Value {
				continue
			}
			out = append(out, types.LicenseAssignmentManagerLicenseAssignment{
				EntityId: h.Self.Value, EntityDisplayName: name, AssignedLicense: l})
		}
	}
	return &methods.QueryAssignedLicensesBody{Res: &types.QueryAssignedLicensesResponse{Returnval: out}}
}
