// Guest operations for power-action tests: the library's virtual machines have no RebootGuest,
// and their ShutdownGuest powers the machine off at once. With --guest-ops every machine is
// replaced by one that also answers RebootGuest (a powered-on machine posts VmGuestRebootEvent
// and stays on; any other state is refused with InvalidPowerState, as a real server does), and
// whose guest shutdown can be made to take a while:
//
//	POST /vmwp/guest-shutdown-delay?ms=N   ShutdownGuest returns at once and the machine
//	                                       reaches poweredOff N ms later (0: at once, the
//	                                       library's behaviour)
//
// With --vms-out the machines (name, instance UUID, power state at start) are written to a
// JSON file, so a demonstration can address one by its instance UUID.
//
// A wrapped machine cannot be sampled by QueryPerf (the library expects its own type there);
// tests of power actions do not need that.
package main

import (
	"encoding/json"
	"flag"
	"fmt"
	"net/http"
	"strconv"
	"sync/atomic"
	"time"

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
)

var vmsOut = flag.String("vms-out", "", "write the machines as a JSON list of {name, instanceUuid, powerState} to this file")

var guestOps = flag.Bool("guest-ops", false, "machines answer RebootGuest, and guest shutdowns can be delayed (POST /vmwp/guest-shutdown-delay?ms=N)")

// Delay of a guest shutdown in milliseconds.
var guestShutdownDelayMs int64

type guestOpsVM struct {
	simulator.VirtualMachine
}

func (vm *guestOpsVM) hostArgument() *types.HostEventArgument {
	if vm.Runtime.Host == nil {
		return nil
	}
	arg := &types.HostEventArgument{Host: *vm.Runtime.Host}
	if h, ok := simulator.Map.Get(*vm.Runtime.Host).(*simulator.HostSystem); ok {
		arg.Name = h.Name
	}
	return arg
}

func (vm *guestOpsVM) RebootGuest(ctx *simulator.Context, req *types.RebootGuest) soap.HasFault {
	body := &methods.RebootGuestBody{}
	if vm.Runtime.PowerState != types.VirtualMachinePowerStatePoweredOn {
		body.Fault_ = simulator.Fault("", &types.InvalidPowerState{
			RequestedState: types.VirtualMachinePowerStatePoweredOn,
			ExistingState:  vm.Runtime.PowerState,
		})
		return body
	}
	event := &types.VmGuestRebootEvent{VmEvent: types.VmEvent{Event: types.Event{
		Host: vm.hostArgument(),
		Vm: &types.VmEventArgument{
			EntityEventArgument: types.EntityEventArgument{Name: vm.Name},
			Vm:                  vm.Self,
		},
	}}}
	m := simulator.Map.EventManager()
	ctx.WithLock(m, func() {
		m.PostEvent(ctx, &types.PostEvent{EventToPost: event})
	})
	body.Res = new(types.RebootGuestResponse)
	return body
}

func (vm *guestOpsVM) ShutdownGuest(ctx *simulator.Context, req *types.ShutdownGuest) soap.HasFault {
	delay := time.Duration(atomic.LoadInt64(&guestShutdownDelayMs)) * time.Millisecond
	if delay <= 0 || vm.Runtime.PowerState == types.VirtualMachinePowerStatePoweredOff {
		return vm.VirtualMachine.ShutdownGuest(ctx, req)
	}
	go func() {
		time.Sleep(delay)
		simulator.Map.WithLock(vm, func() {
			if vm.Runtime.PowerState == types.VirtualMachinePowerStatePoweredOff {
				return
			}
			vm.Runtime.PowerState = types.VirtualMachinePowerStatePoweredOff
			vm.Summary.Runtime.PowerState = types.VirtualMachinePowerStatePoweredOff
			simulator.Map.Update(vm, []types.PropertyChange{
				{Name: "runtime.powerState", Val: types.VirtualMachinePowerStatePoweredOff},
				{Name: "summary.runtime.powerState", Val: types.VirtualMachinePowerStatePoweredOff},
			})
		})
	}()
	return &methods.ShutdownGuestBody{Res: new(types.ShutdownGuestResponse)}
}

// setupGuestOps wraps every machine of the model (with --guest-ops) and serves the delay
// control. It runs after the model was created and before the server starts.
func setupGuestOps(svc *simulator.Service) {
	if *vmsOut != "" {
		type vmInfo struct {
			Name         string `json:"name"`
			InstanceUUID string `json:"instanceUuid"`
			PowerState   string `json:"powerState"`
		}
		list := []vmInfo{}
		for _, e := range simulator.Map.All("VirtualMachine") {
			if vm, ok := e.(*simulator.VirtualMachine); ok && vm.Config != nil {
				list = append(list, vmInfo{vm.Name, vm.Config.InstanceUuid, string(vm.Runtime.PowerState)})
			}
		}
		if data, err := json.Marshal(list); err == nil {
			_ = writeFileAtomic(*vmsOut, append(data, '\n'))
		}
	}
	if !*guestOps {
		return
	}
	for _, e := range simulator.Map.All("VirtualMachine") {
		if vm, ok := e.(*simulator.VirtualMachine); ok {
			simulator.Map.Put(&guestOpsVM{VirtualMachine: *vm})
		}
	}
	svc.HandleFunc("/vmwp/guest-shutdown-delay", func(w http.ResponseWriter, r *http.Request) {
		ms, err := strconv.ParseInt(r.URL.Query().Get("ms"), 10, 64)
		if r.Method != http.MethodPost || err != nil || ms < 0 {
			http.Error(w, "POST /vmwp/guest-shutdown-delay?ms=N", http.StatusBadRequest)
			return
		}
		atomic.StoreInt64(&guestShutdownDelayMs, ms)
		fmt.Fprintln(w, ms)
	})
}
