# Schedules read wall-clock times in named zones from the system's tz database.
find_package(date REQUIRED)
target_link_libraries(ovra_lib PUBLIC date::date-tz)
