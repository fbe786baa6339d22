/*
 * Stands in for the worker behind ScheduleCoordinator. A coroutine takes envelopes from the
 * channel the coordinator sends on and keeps each registered execution context by run id. It
 * answers tool-call authorizations from that map and replies once on every envelope.
 * start_fake_scheduler builds the channel and coordinator and spawns that coroutine.
 */
#pragma once

// A scheduler for tests of the tool system: it keeps the registered limits of each run in
// memory and checks tool calls against them, without a schedule store or a page connection.

#include "schedules/coordinator.hpp"

#include <algorithm>
#include <map>

namespace ovra::test {

namespace detail {

inline bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

inline runtime::Task<void> run_fake_scheduler(runtime::Channel<schedules::CoordinatorEnvelope>::Receiver receiver,
                                              std::string connection_id) {
    using namespace schedules;
    std::map<std::string, RegisterExecutionContext> runs;
    // The loop ends once recv yields no envelope.
    while (auto envelope = co_await receiver.recv()) {
        // Any request other than the two kinds below keeps this rejection.
        CoordinatorReply reply = Rejected{"unexpected request"};
        if (auto* registration = std::get_if<RegisterExecutionContext>(&envelope->request)) {
            // Every read-only connector must also be among connector_ids. An empty read-only list
            // passes, since all_of over nothing is true.
            bool attached = std::all_of(registration->read_only_connector_ids.begin(),
                                        registration->read_only_connector_ids.end(),
                                        [&](const auto& id) { return contains(registration->connector_ids, id); });
            if (!attached) reply = Rejected{"read-only connectors must be attached to this scheduled task"};
            else if (runs.contains(registration->run_id))
                reply = Rejected{"schedule execution permissions already registered"};
            else {
                reply = ExecutionRegistered{{connection_id, registration->run_id}};
                runs.emplace(registration->run_id, *registration);
            }
        } else if (auto* call = std::get_if<AuthorizeToolCall>(&envelope->request)) {
            auto run = runs.find(call->run_id);
            // The checks run in this order. A call with the wrong connection id is reported as
            // expired even when its run is registered and its connector attached.
            if (call->connection_id != connection_id) reply = Rejected{"schedule connection expired; reconnect"};
            else if (run == runs.end()) reply = Rejected{"schedule execution permissions are not registered"};
            else if (!contains(run->second.connector_ids, call->connector_id))
                reply = Rejected{"connector is not attached to this scheduled task"};
            else
                reply = ToolCallAuthorized{{run->second.connector_ids, run->second.auto_approve,
                                            contains(run->second.read_only_connector_ids, call->connector_id)}};
        }
        envelope->reply.send(std::move(reply));
    }
}

}  // namespace detail

// The worker runs until the coordinator is dropped.
inline std::shared_ptr<schedules::ScheduleCoordinator> start_fake_scheduler(std::string connection_id) {
    auto [sender, receiver] = runtime::Channel<schedules::CoordinatorEnvelope>::bounded(schedules::kRequestCapacity);
    // The account object is local to this call; the coordinator keeps only its subscription.
    account::ActiveAccount accounts;
    auto coordinator = std::make_shared<schedules::ScheduleCoordinator>(
        std::make_shared<schedules::SchedulerSignals>(), std::move(sender), accounts.subscribe());
    // The spawned task owns the receiver, so it alone answers what the coordinator sends.
    runtime::spawn(detail::run_fake_scheduler(std::move(receiver), std::move(connection_id)));
    return coordinator;
}

}  // namespace ovra::test
