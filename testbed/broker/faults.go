package broker

import (
	"fmt"
	"net"
	"sync"
)

// UpgradeFault changes how the broker answers tunnel upgrades.
type UpgradeFault struct {
	// Mode: "refuse" (Status, default 403, with Body), "no_reason" (200 without a reason
	// phrase), "lf_only" (lines ending in LF), "ping_after" (a yamux ping in the same write
	// as the answer).
	Mode   string `json:"mode"`
	Status int    `json:"status,omitempty"`
	Body   string `json:"body,omitempty"`
	Sticky bool   `json:"sticky,omitempty"`
}

// Validate refuses an unknown mode.
func (f *UpgradeFault) Validate() error {
	switch f.Mode {
	case "refuse", "no_reason", "lf_only", "ping_after":
		return nil
	}
	return fmt.Errorf("unknown upgrade mode %q (refuse, no_reason, lf_only, ping_after)", f.Mode)
}

// UpgradePingID marks the ping the broker sends with its upgrade answer.
const UpgradePingID = 0x7e57

// Faults holds the broker's injected misbehaviour.
type Faults struct {
	mu      sync.Mutex
	upgrade *UpgradeFault
	noPings bool
	stalled bool
	changed chan struct{}
}

// NewFaults starts without any fault.
func NewFaults() *Faults {
	return &Faults{changed: make(chan struct{})}
}

func (f *Faults) notify() {
	close(f.changed)
	f.changed = make(chan struct{})
}

// SetUpgrade installs (or with nil removes) an upgrade fault.
func (f *Faults) SetUpgrade(u *UpgradeFault) {
	f.mu.Lock()
	f.upgrade = u
	f.mu.Unlock()
}

// peekRefusal returns the refusal fault, consuming it unless it is sticky.
func (f *Faults) peekRefusal() *UpgradeFault {
	f.mu.Lock()
	defer f.mu.Unlock()
	if f.upgrade == nil || f.upgrade.Mode != "refuse" {
		return nil
	}
	u := *f.upgrade
	if !u.Sticky {
		f.upgrade = nil
	}
	return &u
}

// takeUpgrade returns the answer-shaping fault, consuming it unless it is sticky.
func (f *Faults) takeUpgrade() *UpgradeFault {
	f.mu.Lock()
	defer f.mu.Unlock()
	if f.upgrade == nil || f.upgrade.Mode == "refuse" {
		return nil
	}
	u := *f.upgrade
	if !u.Sticky {
		f.upgrade = nil
	}
	return &u
}

// SetPings makes every tunnel answer pings or ignore them.
func (f *Faults) SetPings(answer bool) {
	f.mu.Lock()
	f.noPings = !answer
	f.mu.Unlock()
}

func (f *Faults) pingsIgnored() bool {
	f.mu.Lock()
	defer f.mu.Unlock()
	return f.noPings
}

// SetStalled stops (or resumes) reading on every tunnel connection.
func (f *Faults) SetStalled(stalled bool) {
	f.mu.Lock()
	f.stalled = stalled
	f.notify()
	f.mu.Unlock()
}

// waitReadable blocks while tunnel reads are stalled.
func (f *Faults) waitReadable(closed <-chan struct{}) error {
	for {
		f.mu.Lock()
		stalled, changed := f.stalled, f.changed
		f.mu.Unlock()
		if !stalled {
			return nil
		}
		select {
		case <-changed:
		case <-closed:
			return net.ErrClosed
		}
	}
}

// Reset clears every fault.
func (f *Faults) Reset() {
	f.mu.Lock()
	f.upgrade, f.noPings, f.stalled = nil, false, false
	f.notify()
	f.mu.Unlock()
}
