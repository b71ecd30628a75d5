-- A password for the coordinator's user mapping of one shard, for shards
-- that ask for one (scram-sha-256).  The password comes from a secret store
-- at deployment time, in the psql variable pw; it is never written in a
-- file:  psql -v server=shard1 -v pw="$(<read it from the secret store>)" -f password.sql
ALTER USER MAPPING FOR CURRENT_USER SERVER :"server"
    OPTIONS (ADD password :'pw');
