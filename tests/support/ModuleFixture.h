// A fixture that runs each test inside one module life: host state reset, captures on,
// MC_Birth at the start, and at the end MC_StopAllAsyncWork, MC_Death and a check that no
// item outlived the module.
#pragma once

#include <gtest/gtest.h>

#include <DiskModule.h>
#include <HostTestControls.h>
#include <MC.h>
#include <MC_ProcessState.h>

#include "IntPayload.h"

namespace mc_test {

class ModuleTest : public ::testing::Test {
protected:
  void SetUp() override {
    mc_support::PrepareHost(mc_support::HostSetup());
    MCp_ResetProcessStateForTesting();
    MemoryMeter::Bytes() = 0;
    MC_Birth(/*headless=*/false);
  }
  void TearDown() override {
    mc_support::StopModule();
    EXPECT_EQ(MC_GetStuffCount(), 0u) << "items outlived the module";
    host_test::ResetAll();
  }
  static boost::shared_ptr<MC_Bag> Bag() { return MC_GlobalBag(); }
  static boost::shared_ptr<MC_SortDir> SortDir() { return MC_GlobalSortDir(); }
  static boost::posix_time::time_duration Zero() { return boost::posix_time::time_duration(); }

  // Adds an item to the global bag and sort directory and returns it.
  static MC_StuffPtr AddItem(MC_StuffPtr const& stuff) {
    stuff->AddToBagAndSortDir(Bag(), Zero());
    return stuff;
  }
  static bool InBag(MC_StuffPtr const& stuff) { return stuff->GetBag() == Bag(); }
  static bool Indexed(MC_StuffPtr const& stuff) {
    for (auto const& entry : SortDir()->GetGroup(stuff->GetGuid()))
      if (entry == stuff)
        return true;
    return false;
  }
};

} // namespace mc_test
